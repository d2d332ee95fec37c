// Decoding the form input of one command request: the query string first,
// then the POST body (URL-encoded or multipart), whose fields replace query
// fields of the same name.
#pragma once

#include <string>
#include <vector>

#include "web/forms/form_fields.h"

namespace kestrune::web {

struct HttpRequest;

// True for a body decoded as multipart (by its content type, with case).
bool is_multipart(const HttpRequest& request);

// The most body bytes the request may declare: kMaxUrlEncodedBody, or
// `max_upload` for a multipart body.
long long body_limit(const HttpRequest& request, long long max_upload);

// Fills `out` from the request. Reads the body through the request's body
// counter (so request.content_length ends as the declared bytes not read);
// uploads go to `temp_directory`. The caller has checked body_limit.
void decode_input(HttpRequest& request, const std::string& temp_directory, std::vector<FormField>& out);

}  // namespace kestrune::web
