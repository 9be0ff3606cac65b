// Which reports a walk of a dump directory hands over: by subsystem and by time.
#pragma once

#include <cstdint>
#include <string>

// Which reports a walk hands over: by subsystem and by the instant of the stamp, both bounds
// included; a bound that is not set is no bound.
struct scan_options {
  std::string subsystem;
  bool has_since = false;
  bool has_until = false;
  int64_t since = 0;  // seconds since the epoch
  int64_t until = 0;
};

// The options' bounds on a stem of that subsystem. A stamp is local time, read as an instant in
// the local zone; one of a repeated hour names two instants and passes a bound when either
// does. A stamp not made of digits has no time and passes no time bound.
bool wanted(const scan_options& options, const std::string& stem, const std::string& subsystem);
