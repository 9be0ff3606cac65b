/*
 * Gathers text in memory and passes it to stdio once 65536 bytes are there, or sooner on a flush.
 * After a failed write, later text is dropped.
 */
#include "report/report_output.h"

namespace {

constexpr size_t kBlock = 64 << 10;

}  // namespace

void write_out(output_buffer* buffer, bool flush_now) {
  if (buffer->text.size() < kBlock && !flush_now) return;
  if (!buffer->failed && !buffer->text.empty() &&
      fwrite(buffer->text.data(), 1, buffer->text.size(), buffer->out) != buffer->text.size()) {
    buffer->failed = true;
  }
  buffer->text.clear();
  if (flush_now && !buffer->failed && fflush(buffer->out) != 0) buffer->failed = true;
}

bool finish_output(output_buffer* buffer) {
  write_out(buffer, true);
  return !buffer->failed;
}
