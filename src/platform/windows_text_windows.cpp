/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into errors. Both conversions
 * call the system twice: first without a buffer to learn the length, then to fill a string of that
 * size. windowsPathError puts the text from windowsErrorText into its message, while windowsError
 * keeps the number as a system error code.
 */
#include "platform/windows_text.hpp"

#include <windows.h>

#include <boost/system/error_code.hpp>

#include "platform/text_path.hpp"

namespace quill::platform {

std::optional<std::wstring> wideFromUtf8(std::string_view text) {
  // The system call fails on a zero length, which would make empty text look like invalid UTF-8.
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // With an explicit size no terminator is counted: the two bytes C3 A9 give a length of 1.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With no flags set, an unpaired surrogate becomes U+FFFD instead of making the call fail.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast here and the
  // LocalFree below. Inserts stay unexpanded because no arguments are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? utf8FromWide(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end in a full stop and a line break, and begin in capitals; inside a sentence they read
  // better without.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error windowsPathError(std::string_view operation, const std::filesystem::path& path, unsigned long code) {
  std::string message(operation);
  message += ' ';
  message += pathText(path);
  message += ": ";
  message += windowsErrorText(code);
  return Error(std::move(message));
}

Error windowsError(unsigned long code) {
  return Error::fromCode(boost::system::error_code(static_cast<int>(code), boost::system::system_category()));
}

}  // namespace quill::platform
