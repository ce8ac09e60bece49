// _vsnwprintf with the platform runtime's rules: "%s" and "%c" take wide
// text, "%hs"/"%S" and "%hc"/"%C" narrow; "l" and no size mean 32 bits (the
// platform's long is 32 bits), "ll"/"I64" 64 bits and "I"/"z" pointer size.
#include <string>

#include "base/utf.h"
#include "win32/crt.h"

namespace {

enum class Size { kChar, kShort, kDefault, kLongLong, kPointer };

struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;
  Size size = Size::kDefault;
  bool narrow = false;  // "h" (or the upper-case conversion) on s and c
};

void Pad(std::u16string* out, size_t length, const Conversion& conv, const std::u16string& body,
         char16_t fill) {
  size_t padding = conv.width > 0 && static_cast<size_t>(conv.width) > length
                       ? static_cast<size_t>(conv.width) - length
                       : 0;
  if (!conv.left) out->append(padding, fill);
  out->append(body);
  if (conv.left) out->append(padding, u' ');
}

void AppendText(std::u16string* out, std::u16string text, const Conversion& conv) {
  if (conv.precision >= 0 && text.size() > static_cast<size_t>(conv.precision)) {
    text.resize(static_cast<size_t>(conv.precision));
  }
  Pad(out, text.size(), conv, text, u' ');
}

std::u16string NarrowToWide(const char* text) {
  std::u16string wide;
  if (base::Utf8ToUtf16(text, &wide)) return wide;
  wide.clear();
  for (const char* p = text; *p != 0; ++p) wide.push_back(static_cast<unsigned char>(*p));
  return wide;
}

void AppendNumber(std::u16string* out, uint64_t magnitude, bool negative, unsigned base, bool upper,
                  const Conversion& conv) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string number;
  if (!(magnitude == 0 && conv.precision == 0)) {
    do {
      number.insert(number.begin(), static_cast<char16_t>(digits[magnitude % base]));
      magnitude /= base;
    } while (magnitude != 0);
  }
  if (conv.precision > 0 && number.size() < static_cast<size_t>(conv.precision)) {
    number.insert(0, static_cast<size_t>(conv.precision) - number.size(), u'0');
  }
  std::u16string prefix;
  if (negative) {
    prefix = u"-";
  } else if (base == 10 && conv.plus) {
    prefix = u"+";
  } else if (base == 10 && conv.space) {
    prefix = u" ";
  } else if (base == 16 && conv.alternate && !number.empty() && number != u"0") {
    prefix = upper ? u"0X" : u"0x";
  }
  const size_t length = prefix.size() + number.size();
  if (conv.zero && !conv.left && conv.precision < 0) {
    size_t zeros = conv.width > 0 && static_cast<size_t>(conv.width) > length
                       ? static_cast<size_t>(conv.width) - length
                       : 0;
    out->append(prefix);
    out->append(zeros, u'0');
    out->append(number);
    return;
  }
  Pad(out, length, conv, prefix + number, u' ');
}

uint64_t TakeUnsigned(va_list* args, Size size) {
  switch (size) {
    case Size::kChar:
      return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case Size::kShort:
      return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Size::kLongLong:
      return va_arg(*args, unsigned long long);
    case Size::kPointer:
      return va_arg(*args, size_t);
    case Size::kDefault:
      break;
  }
  return va_arg(*args, unsigned int);
}

int64_t TakeSigned(va_list* args, Size size) {
  switch (size) {
    case Size::kChar:
      return static_cast<signed char>(va_arg(*args, int));
    case Size::kShort:
      return static_cast<short>(va_arg(*args, int));
    case Size::kLongLong:
      return va_arg(*args, long long);
    case Size::kPointer:
      return static_cast<int64_t>(va_arg(*args, ptrdiff_t));
    case Size::kDefault:
      break;
  }
  return va_arg(*args, int);
}

// Widths and precisions beyond this are cut by any real buffer anyway; the
// bound keeps their arithmetic far from overflow.
constexpr int kLargestField = 1 << 20;

int AppendDigit(int value, WCHAR digit) {
  const int next = value * 10 + (digit - u'0');
  return next > kLargestField ? kLargestField : next;
}

int FieldFromArgument(va_list* args) {
  const int value = va_arg(*args, int);
  if (value > kLargestField) return kLargestField;
  if (value < -kLargestField) return -kLargestField;
  return value;
}

// Parses flags, width, precision and size of the conversion whose text
// after '%' starts at *p, leaving *p at its conversion letter.
void ParseConversion(const WCHAR** p, va_list* args, Conversion* conv) {
  const WCHAR* f = *p;
  for (;; ++f) {
    if (*f == u'-')
      conv->left = true;
    else if (*f == u'0')
      conv->zero = true;
    else if (*f == u'+')
      conv->plus = true;
    else if (*f == u' ')
      conv->space = true;
    else if (*f == u'#')
      conv->alternate = true;
    else
      break;
  }
  if (*f == u'*') {
    conv->width = FieldFromArgument(args);
    if (conv->width < 0) {
      conv->left = true;
      conv->width = -conv->width;
    }
    ++f;
  } else {
    while (*f >= u'0' && *f <= u'9') conv->width = AppendDigit(conv->width, *f++);
  }
  if (*f == u'.') {
    ++f;
    conv->precision = 0;
    if (*f == u'*') {
      conv->precision = FieldFromArgument(args);
      if (conv->precision < 0) conv->precision = -1;
      ++f;
    } else {
      while (*f >= u'0' && *f <= u'9') conv->precision = AppendDigit(conv->precision, *f++);
    }
  }
  if (f[0] == u'h' && f[1] == u'h') {
    conv->size = Size::kChar;
    f += 2;
  } else if (f[0] == u'h') {
    conv->size = Size::kShort;
    conv->narrow = true;
    ++f;
  } else if (f[0] == u'l' && f[1] == u'l') {
    conv->size = Size::kLongLong;
    f += 2;
  } else if (f[0] == u'l' || f[0] == u'w') {
    ++f;
  } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
    conv->size = Size::kLongLong;
    f += 3;
  } else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2') {
    f += 3;
  } else if (f[0] == u'I' || f[0] == u'z') {
    conv->size = Size::kPointer;
    ++f;
  }
  *p = f;
}

bool Format(const WCHAR* format, va_list* args, std::u16string* out) {
  for (const WCHAR* f = format; *f != 0;) {
    if (*f != u'%') {
      out->push_back(*f++);
      continue;
    }
    const WCHAR* start = f++;
    if (*f == u'%') {
      out->push_back(u'%');
      ++f;
      continue;
    }
    Conversion conv;
    ParseConversion(&f, args, &conv);
    const WCHAR conversion = *f;
    if (conversion == 0) {
      out->append(start, f);  // a lone '%' at the end is printed as written
      break;
    }
    ++f;
    switch (conversion) {
      case u's':
      case u'S': {
        const bool narrow = conv.narrow || conversion == u'S';
        if (narrow) {
          const char* text = va_arg(*args, const char*);
          AppendText(out, text == nullptr ? u"(null)" : NarrowToWide(text), conv);
        } else {
          const WCHAR* text = va_arg(*args, const WCHAR*);
          AppendText(out, text == nullptr ? u"(null)" : std::u16string(text), conv);
        }
        break;
      }
      case u'c':
      case u'C': {
        const int value = va_arg(*args, int);
        const bool narrow = conv.narrow || conversion == u'C';
        char16_t c = narrow ? static_cast<unsigned char>(value) : static_cast<char16_t>(value);
        Conversion text_conv = conv;
        text_conv.precision = -1;
        AppendText(out, std::u16string(1, c), text_conv);
        break;
      }
      case u'd':
      case u'i': {
        const int64_t value = TakeSigned(args, conv.size);
        const uint64_t magnitude = value < 0
                                       ? static_cast<uint64_t>(0) - static_cast<uint64_t>(value)
                                       : static_cast<uint64_t>(value);
        AppendNumber(out, magnitude, value < 0, 10, false, conv);
        break;
      }
      case u'u':
        AppendNumber(out, TakeUnsigned(args, conv.size), false, 10, false, conv);
        break;
      case u'x':
      case u'X':
        AppendNumber(out, TakeUnsigned(args, conv.size), false, 16, conversion == u'X', conv);
        break;
      case u'o':
        AppendNumber(out, TakeUnsigned(args, conv.size), false, 8, false, conv);
        break;
      case u'p': {
        Conversion pointer_conv;
        pointer_conv.precision = 16;
        AppendNumber(out, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), false, 16, true,
                     pointer_conv);
        break;
      }
      default:
        // Not a conversion of ours: the runtime would refuse the format.
        return false;
    }
  }
  return true;
}

}  // namespace

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (format == nullptr || (buffer == nullptr && count != 0)) return -1;
  std::u16string out;
  va_list copy;
  va_copy(copy, args);
  bool ok = false;
  try {
    ok = Format(format, &copy, &out);
  } catch (...) {
    ok = false;
  }
  va_end(copy);
  if (!ok) {
    if (count > 0) buffer[0] = 0;
    return -1;
  }
  // Exactly count characters fit without their terminator: the runtime
  // stores them, no NUL, and still reports success.
  const size_t stored = out.size() < count ? out.size() : count;
  for (size_t i = 0; i < stored; ++i) buffer[i] = out[i];
  if (out.size() < count) buffer[out.size()] = 0;
  if (out.size() > count) return -1;
  return static_cast<int>(out.size());
}
