/*
 * Passes each request straight to the server function, counting it whatever the outcome, and
 * leaves `error` untouched on kOk.
 */
#include "link/link.h"

namespace kp36::link {

LinkStatus InProcessLink::Transact(const Pdu& request, Pdu& answer, std::string& error) {
  ++transactions_;
  const LinkStatus status = server_(request, answer);
  if (status == LinkStatus::kTimeout) error = "no answer";
  if (status == LinkStatus::kError) error = "damaged answer";
  return status;
}

}  // namespace kp36::link
