// Health files as monitoring checkers write them, made by several generators rather than taken
// from one fixture, for the benches: each kind in the three layouts of Python's json.dump
// (compact, its defaults, indent=2) and at sizes from 200 bytes to 64 KiB. Text is written as
// json.dump writes it: floats as Python's repr (shortest digits, an exponent below 1e-4 and from
// 1e16 up, "100.0" for whole values, NaN for a missing reading), strings with every kind of
// escape, non-ASCII text as \uXXXX (lower-case, surrogate pairs) or, with ensure_ascii=False,
// as raw UTF-8; and a Go checker's report as Go's encoding/json writes it (floats as Go lays them
// out, raw UTF-8, the HTML characters escaped).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "health_files.hpp"

namespace tovik::agent::bench {

// A small JSON value, as a checker's Python builds it.
struct Py {
  enum Kind { null, boolean, integer, real, text, list, dict } kind = null;
  bool b = false;
  long long i = 0;
  double d = 0;
  std::string s;
  std::vector<Py> items;
  std::vector<std::pair<std::string, Py>> members;

  static Py of(long long v) {
    Py p;
    p.kind = integer;
    p.i = v;
    return p;
  }
  static Py of_real(double v) {
    Py p;
    p.kind = real;
    p.d = v;
    return p;
  }
  static Py of(bool v) {
    Py p;
    p.kind = boolean;
    p.b = v;
    return p;
  }
  // Text (a literal is text, not a boolean).
  static Py of(const char* v) { return of(std::string(v)); }
  static Py of(std::string v) {
    Py p;
    p.kind = text;
    p.s = std::move(v);
    return p;
  }
  static Py array(std::vector<Py> v) {
    Py p;
    p.kind = list;
    p.items = std::move(v);
    return p;
  }
  static Py object(std::vector<std::pair<std::string, Py>> v) {
    Py p;
    p.kind = dict;
    p.members = std::move(v);
    return p;
  }
};

// repr(float) as Python writes it.
inline std::string python_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string sci(buf, end);  // "-1.2345e+17", shortest digits
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  if (static_cast<int>(digits.size()) <= exponent + 1) {
    return sign + digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
}

// json.dumps's string, with or without ensure_ascii.
inline void python_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  char esc[16];
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (!ensure_ascii) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      std::snprintf(esc, sizeof esc, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
    }
    out += esc;
    i += n;
  }
  out += '"';
}

// A float as Go's encoding/json writes it: the shortest digits laid out plainly ("100" for a
// whole value), in exponent form below 1e-6 and from 1e21, a negative exponent without its
// leading zero ("1e-7", "1e+21").
inline std::string go_float(double d) {
  char buf[512];
  const double magnitude = std::fabs(d);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto end =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed)
          .ptr;
  std::string text(buf, end);
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

// A string as Go's encoding/json writes it: raw UTF-8, the HTML characters, U+2028 and U+2029
// escaped, \n \r \t and \u00XX for the other control characters.
inline void go_string(std::string& out, const std::string& s) {
  out += '"';
  char esc[16];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// How a library writes a value: its separators, its indentation (none on one line), and its
// floats and strings.
struct Style {
  std::string item, colon, indent;
  std::string (*real)(double);
  std::function<void(std::string&, const std::string&)> text;
};
// json.dump(value, fp, ...) in `shape`: separators (",", ":") when compact, its defaults, or
// indent=2; ensure_ascii as given.
inline Style python_style(Shape shape, bool ensure_ascii) {
  return {shape == Shape::spaced ? ", " : ",", shape == Shape::compact ? ":" : ": ",
          shape == Shape::indented ? "  " : "", python_float,
          [ensure_ascii](std::string& out, const std::string& s) {
            python_string(out, s, ensure_ascii);
          }};
}
// json.Marshal(value) for `compact`, json.MarshalIndent with two spaces for `spaced` and with a
// tab for `indented` (Go writes a map's keys sorted; these reports are built in that order).
inline Style go_style(Shape shape) {
  return {",", shape == Shape::compact ? ":" : ": ",
          shape == Shape::compact  ? ""
          : shape == Shape::spaced ? "  "
                                   : "\t",
          go_float, go_string};
}

inline void dump(std::string& out, const Py& v, const Style& style, int depth = 0) {
  const auto newline = [&](int d) {
    if (style.indent.empty()) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out += style.indent;
  };
  switch (v.kind) {
    case Py::null:
      out += "null";
      return;
    case Py::boolean:
      out += v.b ? "true" : "false";
      return;
    case Py::integer:
      out += std::to_string(v.i);
      return;
    case Py::real:
      out += style.real(v.d);
      return;
    case Py::text:
      style.text(out, v.s);
      return;
    case Py::list:
      if (v.items.empty()) return void(out += "[]");
      out += '[';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k > 0) out += style.item;
        newline(depth + 1);
        dump(out, v.items[k], style, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    case Py::dict:
      if (v.members.empty()) return void(out += "{}");
      out += '{';
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (k > 0) out += style.item;
        newline(depth + 1);
        style.text(out, v.members[k].first);
        out += style.colon;
        dump(out, v.members[k].second, style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
  }
}

// The kinds of checker report.
enum class Kind { floats, escapes, utf8, objects, deep, numbers, fixture, go, missing };
inline constexpr Kind KINDS[] = {Kind::floats,  Kind::escapes, Kind::utf8,
                                 Kind::objects, Kind::deep,    Kind::numbers,
                                 Kind::fixture, Kind::go,      Kind::missing};
inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::floats:
      return "floats of every magnitude";
    case Kind::escapes:
      return "strings with every escape";
    case Kind::utf8:
      return "the same text as raw UTF-8";
    case Kind::objects:
      return "arrays of small objects";
    case Kind::deep:
      return "deep nesting";
    case Kind::numbers:
      return "long arrays of numbers";
    case Kind::fixture:
      return "the bench's fixture";
    case Kind::go:
      return "a Go checker's (encoding/json)";
    case Kind::missing:
      return "readings missing as NaN";
  }
  return "?";
}

// The report of `kind` with `n` parts (samples, entries, levels...), seeded by `seed`.
inline Py report(Kind kind, int n, int seed) {
  using P = std::pair<std::string, Py>;
  std::vector<Py> parts;
  switch (kind) {
    case Kind::floats:
      for (int k = 0; k < n; ++k) {
        const double magnitude = std::pow(10.0, (k * 7 + seed) % 24 - 7);  // 1e-7 to 1e16
        const double v =
            (k % 5 == 0) ? std::round(magnitude * 100) : magnitude * (1 + (k % 97) / 41.0);
        parts.push_back(Py::of_real(k % 7 == 3 ? -v : v));
      }
      return Py::object({P{"sensor", Py::of("temp-" + std::to_string(seed))},
                         P{"time", Py::of_real(1734500000.100701 + seed)},
                         P{"samples", Py::array(std::move(parts))}, P{"mean", Py::of_real(83.33)}});
    case Kind::escapes:
    case Kind::utf8:
      for (int k = 0; k < n; ++k) {
        parts.push_back(Py::object(
            {P{"message", Py::of("line one\nline \"two\" at C:\\checks\\" + std::to_string(k))},
             P{"unit", Py::of("\xc2\xb0"
                              "C")},
             P{"owner", Py::of("M\xc3\xbcller caf\xc3\xa9")},
             P{"label", Py::of("\xe6\xb8\xa9\xe5\xba\xa6\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xb5")},
             P{"mood", Py::of("\xf0\x9f\x98\x80 ok\ttab")}}));
      }
      return Py::object({P{"check", Py::of("text-" + std::to_string(seed))},
                         P{"entries", Py::array(std::move(parts))}});
    case Kind::objects:
      for (int k = 0; k < n; ++k) {
        parts.push_back(Py::object({P{"index", Py::of(static_cast<long long>(k))},
                                    P{"temp", Py::of_real(40 + (k * 37 + seed) % 4500 / 100.0)},
                                    P{"unit", Py::of("\xc2\xb0"
                                                     "C")},
                                    P{"ok", Py::of(k % 9 != 4)}}));
      }
      return Py::object({P{"gpus", Py::array(std::move(parts))}});
    case Kind::deep: {
      Py inner = Py::object({P{"leaf", Py::of(static_cast<long long>(seed))}});
      const int levels = std::min(n, 60);
      for (int k = 0; k < levels; ++k) {
        inner = Py::object({P{"level", Py::of(static_cast<long long>(levels - k))},
                            P{"name", Py::of("node-" + std::to_string(k))},
                            P{"child", std::move(inner)}});
      }
      for (int k = levels; k < n; ++k) parts.push_back(Py::array({Py::array({Py::of(true)})}));
      return Py::object({P{"tree", std::move(inner)}, P{"rest", Py::array(std::move(parts))}});
    }
    case Kind::numbers: {
      std::vector<Py> ratios;
      for (int k = 0; k < n; ++k) {
        parts.push_back(Py::of(static_cast<long long>((k * 7919 + seed) % 100000)));
        if (k % 4 == 0) ratios.push_back(Py::of_real(((k + seed) % 1000) / 8.0));
      }
      return Py::object(
          {P{"counts", Py::array(std::move(parts))}, P{"ratios", Py::array(std::move(ratios))}});
    }
    case Kind::go:  // a probe's report, written by a Go checker
      for (int k = 0; k < n; ++k) {
        const double magnitude = std::pow(10.0, (k * 5 + seed) % 30 - 9);  // 1e-9 to 1e20
        parts.push_back(Py::object(
            {P{"target", Py::of("svc-" + std::to_string(k % 7) + " readiness")},
             P{"latency_seconds", Py::of_real(magnitude * (1 + (k % 89) / 37.0))},
             P{"bytes", Py::of_real(std::round(magnitude * 1000))},
             P{"message", Py::of(k % 3 == 0 ? "status <200> & body \"ok\"\n"
                                            : "Zeitüberschreitung nach 5 s\xe2\x80\xa8retry")}}));
      }
      return Py::object({P{"checker", Py::of("probe-" + std::to_string(seed))},
                         P{"probes", Py::array(std::move(parts))}});
    case Kind::missing:  // a sensors checker's samples, a reading that failed written as NaN
      for (int k = 0; k < n; ++k) {
        const double v = 20 + (k * 31 + seed) % 700 / 10.0 + (k % 3) / 7.0;
        parts.push_back(Py::of_real(k % 6 == 5 ? std::nan("") : k % 17 == 0 ? -HUGE_VAL : v));
      }
      return Py::object({P{"sensor", Py::of("fan-" + std::to_string(seed))},
                         P{"rpm", Py::array(std::move(parts))}, P{"max", Py::of_real(HUGE_VAL)}});
    case Kind::fixture:
      break;
  }
  return Py{};
}

// File `i` of `kind`: its layout and size drawn from `i` (200 bytes to 64 KiB, most of them
// small, as checkers' files are), written as json.dump would.
inline std::string corpus_file(Kind kind, int i) {
  const Shape shape = static_cast<Shape>(i % 3);
  if (kind == Kind::fixture) return checker_file_text(shape);
  static constexpr std::size_t SIZES[] = {200, 400, 800, 800, 1200, 2000, 4000, 16384, 65536};
  const std::size_t target = SIZES[(i / 3) % (sizeof SIZES / sizeof SIZES[0])];
  std::string text;
  for (int n = 1;; n = n * 9 / 8 + 1) {
    text.clear();
    dump(text, report(kind, n, i),
         kind == Kind::go ? go_style(shape) : python_style(shape, kind != Kind::utf8));
    if (text.size() >= target || n > 100000) return text;
  }
}

// File `i` of the mixed corpus: every kind in equal parts.
inline std::string mixed_corpus_file(int i) {
  constexpr int KIND_COUNT = sizeof KINDS / sizeof KINDS[0];
  return corpus_file(KINDS[i % KIND_COUNT], i / KIND_COUNT);
}

}  // namespace tovik::agent::bench
