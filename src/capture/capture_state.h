// What one capture knows, from the node it reads to what it produced: one record that each of
// its steps reads and fills in.
#pragma once

#include <cstdint>
#include <string>

#include "capture/crashinfo_hdr.h"

// What one capture tells the event loop about the health of its descriptor.
struct capture_stats {
  bool header_whole = false;  // all 288 header bytes arrived
  int failures = 0;           // failed header reads; a stretch that never came counts ten
};

struct capture_state {
  // The node, given by the loop.
  int fd = -1;
  std::string node_name;  // "trvx_modem"
  std::string subsystem;  // "modem"
  // The times, given by the loop, and the names made of them.
  int64_t capture_time = 0;  // seconds since the epoch, for the Artifact index
  std::string time_stamp;    // "_2024-03-05_14-07-09"
  std::string stem;          // "modem_2024-03-05_14-07-09"
  int64_t start_ms = 0;      // monotonic, for the closing record
  // The report's header, all zero bytes until it is read.
  crashinfo_img_hdr header = {};
  // The counts of the body.
  uint64_t read = 0;  // bytes read from the device
  uint64_t kept = 0;  // bytes stored
  // Bytes of the body the coredump file holds once closed; for a compressed file, what its
  // decompression yields.
  uint64_t held = 0;
  // The outcome.
  bool files = false;    // a coredump or a crashinfo file was created
  bool cut = false;      // the space guard cut the coredump short
  bool stopped = false;  // a stop ended the copy before the data did
  bool dropped = false;  // the rate cap had the body discarded
  capture_stats stats;   // for the loop
};
