// Query strings and URL-encoded bodies: percent decoding, the pair split,
// and the shift decoding of a single-field input.
#include <algorithm>

#include "foundation/base64.h"
#include "web/forms/form_fields.h"

namespace kestrune::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unpadded base64 run: padded to whole groups (a lone last character
// cannot hold a byte and is dropped) and decoded; zero bytes are dropped. A
// run with characters outside the alphabet yields nothing.
void append_base64_run(std::string_view run, std::string& out) {
  std::string padded(run.substr(0, run.size() % 4 == 1 ? run.size() - 1 : run.size()));
  while (padded.size() % 4 != 0) padded += '=';
  std::string bytes;
  if (!foundation::base64_decode(padded, bytes)) return;
  for (char byte : bytes) {
    if (byte != 0) out += byte;
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string shift_decode(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size() && out.size() < kShiftDecodeLimit) {
    std::size_t plus = text.find('+', at);
    if (plus == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, plus - at));
    std::size_t minus = text.find('-', plus + 1);
    if (minus == std::string_view::npos) {
      out.append(text.substr(plus));
      break;
    }
    if (minus == plus + 1) {
      out += '&';
    } else {
      append_base64_run(text.substr(plus + 1, minus - plus - 1), out);
    }
    at = minus + 1;
  }
  if (out.size() > kShiftDecodeLimit) out.resize(kShiftDecodeLimit);
  return out;
}

void decode_pairs(std::string_view text, std::vector<FormField>& out) {
  std::string work(text);
  // Only an input that cannot be a name=value list is shift-coded: a plain
  // "a=x+y" must keep its "+" as a space.
  if (work.find('&') == std::string::npos && work.find('=') == std::string::npos) work = shift_decode(work);
  std::replace(work.begin(), work.end(), '+', ' ');
  std::size_t at = 0;
  while (at <= work.size()) {
    std::size_t amp = work.find('&', at);
    std::size_t end = amp == std::string::npos ? work.size() : amp;
    std::string piece = percent_decode(std::string_view(work).substr(at, end - at));
    std::size_t equals = piece.find('=');
    if (equals != std::string::npos) out.push_back({piece.substr(0, equals), piece.substr(equals + 1), {}});
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
}

std::string_view upload_content_type(std::string_view name) {
  struct Row {
    std::string_view part;
    std::string_view type;
  };
  static constexpr Row kRows[] = {{".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
                                  {".tif", "image/tiff"}, {".txt", "text/plain"},  {".htm", "text/html"}};
  for (const Row& row : kRows) {
    if (name.find(row.part) != std::string_view::npos) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace kestrune::web
