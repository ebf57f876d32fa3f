#include "web/uwm.h"

#include <array>
#include <string>

#include "platform/regional.h"
#include "platform/text.h"

namespace vok {
namespace {

// The routes, in the order they are tried.
constexpr std::array<ActionItem, 8> kActions{{
    {"uploadxml", "/uploadxml", &TWM1::WM1uploadxmlAction},
    {"xmlverify", "/xmlverify", &TWM1::WM1xmlverifyAction},
    {"listaarquivos", "/listaarquivos", &TWM1::WM1listaarquivosAction},
    {"lerxml", "/lerxml", &TWM1::WM1lerxmlAction},
    {"importarxml", "/importarxml", &TWM1::WM1importarxmlAction},
    {"lermanuais", "/lermanuais", &TWM1::WM1lermanuaisAction},
    {"listamanuais", "/listamanuais", &TWM1::WM1listamanuaisAction},
    {"imagens", "/imagens", &TWM1::WM1imagensAction},
}};

// The single character at 1-based `position`, or empty text beyond the end.
std::string CharAt(std::string_view key, size_t position) {
  return position <= key.size() ? std::string(1, key[position - 1]) : std::string();
}

}  // namespace

// DBVOK starts disconnected and never prompts for a login; its default
// construction is exactly that.
TWM1::TWM1() = default;

const ActionItem* TWM1::FindAction(std::string_view path) {
  for (const ActionItem& item : kActions) {
    if (platform::EqualsIgnoreCase(item.path, path)) return &item;
  }
  return nullptr;
}

std::string TWM1::CalcCheckDigit(std::string_view key) const {
  std::string a = CharAt(key, 7);
  std::string b = CharAt(key, 16);
  std::string c = CharAt(key, 21);
  if (c == "0") c = "1";  // no division by zero
  // Converted one after the other, so that the first bad position is the
  // one the error names.
  const int a_value = platform::StrToInt(a);
  const int b_value = platform::StrToInt(b);
  const int c_value = platform::StrToInt(c);
  int n = (a_value * b_value) / c_value;
  while (n > 9) {
    std::string digits = std::to_string(n);
    n = (digits[0] - '0') + (digits[1] - '0');
  }
  return std::to_string(n);
}

}  // namespace vok
