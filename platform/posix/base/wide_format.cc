// _vsnwprintf with the platform runtime's rules: "%s" and "%c" take wide
// text, "%hs"/"%S" and "%hc"/"%C" narrow; "l" and no size mean 32 bits (the
// platform's long is 32 bits), "ll"/"I64" 64 bits and "I"/"z" pointer size.
#include <string>

#include "base/utf.h"
#include "win32/crt.h"

namespace {

enum class Size { kChar, kShort, kDefault, kLongLong, kPointer };

struct Spec {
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

void Pad(std::u16string* out, size_t length, const Spec& spec, const std::u16string& body,
         char16_t fill) {
  size_t padding = spec.width > 0 && static_cast<size_t>(spec.width) > length
                       ? static_cast<size_t>(spec.width) - length
                       : 0;
  if (!spec.left) out->append(padding, fill);
  out->append(body);
  if (spec.left) out->append(padding, u' ');
}

void AppendText(std::u16string* out, std::u16string text, const Spec& spec) {
  if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision)) {
    text.resize(static_cast<size_t>(spec.precision));
  }
  Pad(out, text.size(), spec, text, u' ');
}

std::u16string NarrowToWide(const char* text) {
  std::u16string wide;
  if (ktplat::Utf8ToUtf16(text, &wide)) return wide;
  wide.clear();
  for (const char* p = text; *p != 0; ++p) wide.push_back(static_cast<unsigned char>(*p));
  return wide;
}

void AppendNumber(std::u16string* out, uint64_t magnitude, bool negative, unsigned base,
                  bool upper, const Spec& spec) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string number;
  if (!(magnitude == 0 && spec.precision == 0)) {
    do {
      number.insert(number.begin(), static_cast<char16_t>(digits[magnitude % base]));
      magnitude /= base;
    } while (magnitude != 0);
  }
  if (spec.precision > 0 && number.size() < static_cast<size_t>(spec.precision)) {
    number.insert(0, static_cast<size_t>(spec.precision) - number.size(), u'0');
  }
  std::u16string prefix;
  if (negative) {
    prefix = u"-";
  } else if (base == 10 && spec.plus) {
    prefix = u"+";
  } else if (base == 10 && spec.space) {
    prefix = u" ";
  } else if (base == 16 && spec.alternate && !number.empty() && number != u"0") {
    prefix = upper ? u"0X" : u"0x";
  }
  const size_t length = prefix.size() + number.size();
  if (spec.zero && !spec.left && spec.precision < 0) {
    size_t zeros = spec.width > 0 && static_cast<size_t>(spec.width) > length
                       ? static_cast<size_t>(spec.width) - length
                       : 0;
    out->append(prefix);
    out->append(zeros, u'0');
    out->append(number);
    return;
  }
  Pad(out, length, spec, prefix + number, u' ');
}

uint64_t TakeUnsigned(va_list* args, Size size) {
  switch (size) {
    case Size::kChar: return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case Size::kShort: return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Size::kLongLong: return va_arg(*args, unsigned long long);
    case Size::kPointer: return va_arg(*args, size_t);
    case Size::kDefault: break;
  }
  return va_arg(*args, unsigned int);
}

int64_t TakeSigned(va_list* args, Size size) {
  switch (size) {
    case Size::kChar: return static_cast<signed char>(va_arg(*args, int));
    case Size::kShort: return static_cast<short>(va_arg(*args, int));
    case Size::kLongLong: return va_arg(*args, long long);
    case Size::kPointer: return static_cast<int64_t>(va_arg(*args, ptrdiff_t));
    case Size::kDefault: break;
  }
  return va_arg(*args, int);
}

// Parses flags, width, precision and size of the conversion whose text
// after '%' starts at *p, leaving *p at its conversion letter.
void ParseSpec(const WCHAR** p, va_list* args, Spec* spec) {
  const WCHAR* f = *p;
  for (;; ++f) {
    if (*f == u'-') spec->left = true;
    else if (*f == u'0') spec->zero = true;
    else if (*f == u'+') spec->plus = true;
    else if (*f == u' ') spec->space = true;
    else if (*f == u'#') spec->alternate = true;
    else break;
  }
  if (*f == u'*') {
    spec->width = va_arg(*args, int);
    if (spec->width < 0) {
      spec->left = true;
      spec->width = -spec->width;
    }
    ++f;
  } else {
    while (*f >= u'0' && *f <= u'9') spec->width = spec->width * 10 + (*f++ - u'0');
  }
  if (*f == u'.') {
    ++f;
    spec->precision = 0;
    if (*f == u'*') {
      spec->precision = va_arg(*args, int);
      if (spec->precision < 0) spec->precision = -1;
      ++f;
    } else {
      while (*f >= u'0' && *f <= u'9') spec->precision = spec->precision * 10 + (*f++ - u'0');
    }
  }
  if (f[0] == u'h' && f[1] == u'h') {
    spec->size = Size::kChar;
    f += 2;
  } else if (f[0] == u'h') {
    spec->size = Size::kShort;
    spec->narrow = true;
    ++f;
  } else if (f[0] == u'l' && f[1] == u'l') {
    spec->size = Size::kLongLong;
    f += 2;
  } else if (f[0] == u'l' || f[0] == u'w') {
    ++f;
  } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
    spec->size = Size::kLongLong;
    f += 3;
  } else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2') {
    f += 3;
  } else if (f[0] == u'I' || f[0] == u'z') {
    spec->size = Size::kPointer;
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
    Spec spec;
    ParseSpec(&f, args, &spec);
    const WCHAR conversion = *f;
    if (conversion == 0) {
      out->append(start, f);  // a lone '%' at the end is printed as written
      break;
    }
    ++f;
    switch (conversion) {
      case u's':
      case u'S': {
        const bool narrow = spec.narrow || conversion == u'S';
        if (narrow) {
          const char* text = va_arg(*args, const char*);
          AppendText(out, text == nullptr ? u"(null)" : NarrowToWide(text), spec);
        } else {
          const WCHAR* text = va_arg(*args, const WCHAR*);
          AppendText(out, text == nullptr ? u"(null)" : std::u16string(text), spec);
        }
        break;
      }
      case u'c':
      case u'C': {
        const int value = va_arg(*args, int);
        const bool narrow = spec.narrow || conversion == u'C';
        char16_t c = narrow ? static_cast<unsigned char>(value) : static_cast<char16_t>(value);
        Spec text_spec = spec;
        text_spec.precision = -1;
        AppendText(out, std::u16string(1, c), text_spec);
        break;
      }
      case u'd':
      case u'i': {
        const int64_t value = TakeSigned(args, spec.size);
        const uint64_t magnitude =
            value < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(value)
                      : static_cast<uint64_t>(value);
        AppendNumber(out, magnitude, value < 0, 10, false, spec);
        break;
      }
      case u'u':
        AppendNumber(out, TakeUnsigned(args, spec.size), false, 10, false, spec);
        break;
      case u'x':
      case u'X':
        AppendNumber(out, TakeUnsigned(args, spec.size), false, 16, conversion == u'X', spec);
        break;
      case u'o':
        AppendNumber(out, TakeUnsigned(args, spec.size), false, 8, false, spec);
        break;
      case u'p': {
        Spec pointer_spec;
        pointer_spec.precision = 16;
        AppendNumber(out, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), false, 16, true,
                     pointer_spec);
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
