// Form input of a command request: which decoder reads which input.
#include "web/forms/form_input.h"

#include "foundation/strings.h"
#include "web/http/http_request.h"

namespace kestrune::web {

// Both body_limit and decode_input ask here, so the size limit and the decoder agree on the kind
// of body.
bool is_multipart(const HttpRequest& request) {
  return request.content_type && request.content_type->find("multipart/form-data") != std::string::npos;
}

long long body_limit(const HttpRequest& request, long long max_upload) {
  return is_multipart(request) ? max_upload : kMaxUrlEncodedBody;
}

void decode_input(HttpRequest& request, const std::string& temp_directory, std::vector<FormField>& out) {
  // The query goes first so that a body field of the same name, coming later, replaces it.
  if (request.query) decode_pairs(*request.query, out);
  if (request.content_length < 1 || !foundation::equals_ignore_case(request.method, "post")) return;
  RequestBody body(request);
  // The source refers to the local body, so it must not be kept beyond this call.
  BodySource source = [&body](char* into, std::size_t size) { return body.read(into, size); };
  if (is_multipart(request)) {
    decode_multipart(*request.content_type, source, UploadTarget{temp_directory}, out);
    return;
  }
  std::string text;
  char chunk[16 * 1024];
  while (body.remaining() > 0) {
    long got = body.read(chunk, sizeof chunk);
    // A read that ends early stops the loop, and the text received so far is still decoded.
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  decode_pairs(text, out);
}

}  // namespace kestrune::web
