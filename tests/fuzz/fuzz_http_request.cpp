// Fuzz target for what an HTTP client sends: the bytes are read through a
// socket pair as a stream of requests (request line, headers, counted
// bodies), each request's form input is decoded (query, URL-encoded and
// multipart bodies with uploads into a temporary folder), and the same bytes
// go straight into the pair, shift and multipart decoders and the path
// pipeline. Nothing may crash, hang, read past its input or leave files.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/channel.h"
#include "web/forms/form_fields.h"
#include "web/forms/form_input.h"
#include "web/http/http_request.h"
#include "web/http/request_path.h"

using namespace kestrune;

namespace {

// The uploads' folder, removed when the run ends.
struct TempFolder {
  std::string path;
  TempFolder() {
    char name[] = "/tmp/kestrune_fuzz_http_XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

const std::string& temp_folder() {
  static const TempFolder folder;
  return folder.path;
}

void remove_uploads(const std::vector<web::FormField>& fields) {
  for (const web::FormField& field : fields) {
    if (!field.file.empty()) std::filesystem::remove(field.file);
  }
}

void through_a_socket(std::string_view bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // The pair holds far more than the inputs used here; larger ones are cut.
  std::size_t size = std::min<std::size_t>(bytes.size(), 100 * 1024);
  if (::write(fds[1], bytes.data(), size) < 0) size = 0;
  ::close(fds[1]);
  std::unique_ptr<net::Channel> channel = net::Channel::adopt(fds[0]);
  channel->set_timeout(0, 1000);
  for (int requests = 0; requests < 64; ++requests) {
    web::HttpRequest request;
    web::ReadOutcome outcome = web::read_request(*channel, request, [] { return false; });
    if (outcome == web::ReadOutcome::kClosed) break;
    if (outcome != web::ReadOutcome::kRequest) continue;
    (void)web::resolve_page_path(request.path);
    if (request.content_length > web::body_limit(request, 1024 * 1024)) break;
    std::vector<web::FormField> fields;
    web::decode_input(request, temp_folder(), fields);
    remove_uploads(fields);
    if (!web::RequestBody(request).discard()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  through_a_socket(bytes);

  std::vector<web::FormField> fields;
  web::decode_pairs(bytes, fields);
  (void)web::shift_decode(bytes);
  (void)web::percent_decode(bytes);
  bool cached = false;
  (void)web::strip_cache_tag(web::resolve_page_path(bytes).path, cached);

  std::size_t at = 0;
  web::BodySource source = [&](char* out, std::size_t want) -> long {
    std::size_t count = std::min({want, bytes.size() - at, static_cast<std::size_t>(97)});
    bytes.copy(out, count, at);
    at += count;
    return static_cast<long>(count);
  };
  fields.clear();
  web::decode_multipart("multipart/form-data; boundary=B", source, web::UploadTarget{temp_folder()}, fields);
  remove_uploads(fields);
  return 0;
}
