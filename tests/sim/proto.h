// Line protocol helpers of the trvx_sim control socket: tokenising, quoting,
// number / errno parsing. Shared by the server and the `trvx_sim ctl` client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trvx_sim {

// Splits one request line into words. Words are separated by blanks; a word
// may contain "double quoted" parts. Inside and outside quotes a backslash
// escapes: \\ \" \n \t \r \0 \xHH, any other character stands for itself.
// Returns false (and sets *error) on an unterminated quote or a bad escape.
bool Tokenize(const std::string& line, std::vector<std::string>* words, std::string* error);

// Quotes a word so that Tokenize() gives it back unchanged.
std::string Quote(const std::string& word);

// Escapes arbitrary bytes for a single response line (\n, \\, non-printables as \xHH).
std::string EscapeLine(const std::string& text);

// Unsigned number: decimal, 0x hex, optional K/M/G suffix (powers of 1024).
bool ParseU64(const std::string& text, uint64_t* value);

// Errno by name (EIO, ENODEV, ...) or by number.
bool ParseErrno(const std::string& text, int* value);
std::string ErrnoName(int err);

// Hex string (whitespace and ':' ignored) to bytes.
bool ParseHex(const std::string& text, std::string* bytes);
std::string ToHex(const std::string& bytes);

}  // namespace trvx_sim
