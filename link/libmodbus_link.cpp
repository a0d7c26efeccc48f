#include "link/libmodbus_link.h"

#include <linux/serial.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kp36::link {
namespace {

// Whether getaddrinfo knows `host`: libmodbus reports a name it cannot
// resolve as a refused connection.
bool Resolves(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return rc == 0;
}

// The kernel's RS-485 mode, switched on through libmodbus, then given the
// RTS level while sending and the delays around it (the kernel counts them
// in milliseconds). A device without it (a pseudo-terminal, a USB adapter's
// driver) refuses the first request.
bool SetRs485(modbus_t* context, const ModbusSettings::Rs485& rs485, std::string& error) {
  const int fd = modbus_get_socket(context);
  serial_rs485 conf{};
  if (modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS485) != 0 ||
      ioctl(fd, TIOCGRS485, &conf) != 0) {
    error = std::string("the device has no RS-485 mode (") + std::strerror(errno) +
            "); USB RS-485 adapters switch the direction by themselves, leave out \"rs485\" for "
            "them";
    return false;
  }
  conf.flags |= SER_RS485_ENABLED;
  if (rs485.rts_up_on_send) {
    conf.flags =
        (conf.flags | SER_RS485_RTS_ON_SEND) & ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
  } else {
    conf.flags =
        (conf.flags | SER_RS485_RTS_AFTER_SEND) & ~static_cast<__u32>(SER_RS485_RTS_ON_SEND);
  }
  conf.delay_rts_before_send = static_cast<__u32>((rs485.delay_before_us + 999) / 1000);
  conf.delay_rts_after_send = static_cast<__u32>((rs485.delay_after_us + 999) / 1000);
  if (ioctl(fd, TIOCSRS485, &conf) != 0) {
    error = std::string("the device refused its RS-485 settings (") + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

LibmodbusLink::~LibmodbusLink() { Close(); }

void LibmodbusLink::Close() {
  CloseLine();
  lock_.Release();
}

void LibmodbusLink::CloseKeepingClaim() { CloseLine(); }

void LibmodbusLink::CloseLine() {
  if (context_ == nullptr) return;
  Attach(nullptr, settings_);
  line_.reset();
  lock_.DropExclusive();
  modbus_close(context_);
  modbus_free(context_);
  context_ = nullptr;
}

bool LibmodbusLink::Open(const ModbusSettingsReading& reading, std::string& error) {
  if (!reading.ok()) {
    error = reading.error;
    return false;
  }
  return Open(reading.settings, error);
}

bool LibmodbusLink::Open(const ModbusSettings& settings, std::string& error) {
  CloseLine();
  // A claim kept across a reopen is the claim on this line only.
  if (settings.is_socket() || settings.port != lock_.path()) lock_.Release();
  settings_ = settings;
  const std::string where = settings.is_socket()
                                ? settings.tcp_host + ":" + std::to_string(settings.tcp_port)
                                : settings.port;
  if (settings.is_socket() && !Resolves(settings.tcp_host, settings.tcp_port)) {
    error = "cannot open " + where + ": name not resolved";
    return false;
  }
  // One master per serial line, checked before the line's settings are touched.
  if (!settings.is_socket() && !lock_.Take(settings.port, error)) return false;
  // RTU over TCP: libmodbus connects; the link frames the RTU itself.
  modbus_t* context =
      settings.is_socket()
          ? modbus_new_tcp_pi(settings.tcp_host.c_str(), std::to_string(settings.tcp_port).c_str())
          : modbus_new_rtu(settings.port.c_str(), settings.baud, settings.parity,
                           settings.data_bits, settings.stop_bits);
  if (context == nullptr) {
    error = settings.Describe() + ": " + modbus_strerror(errno);
    return false;
  }
  modbus_set_slave(context, settings.slave);
  // The connection attempt waits as long as an answer would.
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(settings.timeout_ms / 1000),
                              static_cast<std::uint32_t>(settings.timeout_ms % 1000) * 1000);
  if (modbus_connect(context) != 0) {
    error = "cannot open " + where + ": " + modbus_strerror(errno);
    modbus_free(context);
    lock_.Release();
    return false;
  }
  if (!settings.is_socket()) lock_.MakeExclusive(modbus_get_socket(context));
  if (settings.rs485.enabled && !SetRs485(context, settings.rs485, error)) {
    error = "cannot open " + where + ": " + error;
    modbus_close(context);
    modbus_free(context);
    lock_.Release();
    return false;
  }
  if (settings.pause_after_open_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.pause_after_open_ms));
  }
  context_ = context;
  line_ = std::make_unique<DescriptorLine>(modbus_get_socket(context), settings.is_socket());
  Attach(line_.get(), settings);
  return true;
}

}  // namespace kp36::link
