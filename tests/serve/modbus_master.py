"""Masters of serve's Modbus TCP server through pymodbus, for the tests.

  modbus_master.py PORT UNIT read FIRST:COUNT[,FIRST:COUNT...] [MASTERS [REPEAT]]
      MASTERS clients at once (threads, each its own connection) read the
      list REPEAT times; one line an answer:
      "M FIRST COUNT ok V1 V2 ..." or "M FIRST COUNT exception CODE"
  modbus_master.py PORT UNIT write FIRST V1 [V2 ...]
      function 16; "ok FIRST COUNT" (the echo) or "exception CODE"

Exit 3 when pymodbus is not there (the test then skips).
"""
import sys
import threading

try:
    from pymodbus.client import ModbusTcpClient
    from pymodbus.pdu import ExceptionResponse
except ImportError:
    sys.exit(3)


def connect(port):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10, retries=0)
    if not client.connect():
        print("no connection", file=sys.stderr)
        sys.exit(1)
    return client


def read(port, unit, spans, master, repeat, out, lock):
    client = connect(port)
    for _ in range(repeat):
        for first, count in spans:
            answer = client.read_holding_registers(first, count, slave=unit)
            if isinstance(answer, ExceptionResponse):
                line = f"{master} {first} {count} exception {answer.exception_code}"
            elif answer.isError():
                line = f"{master} {first} {count} error {answer}"
            else:
                line = f"{master} {first} {count} ok " + " ".join(map(str, answer.registers))
            with lock:
                out.append(line)
    client.close()


def main():
    port, unit, what = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    if what == "write":
        first = int(sys.argv[4])
        values = [int(v) for v in sys.argv[5:]]
        client = connect(port)
        answer = client.write_registers(first, values, slave=unit)
        client.close()
        if isinstance(answer, ExceptionResponse):
            print(f"exception {answer.exception_code}")
        elif answer.isError():
            print(f"error {answer}")
        else:
            print(f"ok {answer.address} {answer.count}")
        return
    spans = [tuple(int(n) for n in s.split(":")) for s in sys.argv[4].split(",")]
    masters = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    repeat = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    out, lock = [], threading.Lock()
    threads = [threading.Thread(target=read, args=(port, unit, spans, m, repeat, out, lock))
               for m in range(masters)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("\n".join(out))


main()
