// Standard output a piece at a time: a listing of any length goes out in blocks, never whole.
#pragma once

#include <stdio.h>

#include <string>

struct output_buffer {
  FILE* out = stdout;
  std::string text;
  bool failed = false;
};

// Writes the text out once it holds a block, or at once with flush_now (and then flushes the
// stream): a line of JSON Lines goes out whole and at once.
void write_out(output_buffer* buffer, bool flush_now = false);

// Writes what is left and flushes. False when any write failed.
bool finish_output(output_buffer* buffer);
