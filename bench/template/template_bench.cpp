// Expansions per second of a 20 KB page with 200 tags: once with the parsed
// page kept in the cache (every request after the first only walks it), once
// with the cache emptied before every expansion (every request reads and
// parses the file again, as a streaming reader would). Not part of the tests.
//
//   cmake --build build --target bench_template && build/bench/template/bench_template [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/template/template_cache.h"
#include "web/template/template_engine.h"

namespace {

using namespace kestrune::web;
namespace fs = std::filesystem;

// 200 tags in about 20 KB: variables, escapes, cuts, links and conditions,
// in the mix a directory listing page has.
std::string make_page(int& tags) {
  std::string page = "<html>\n<head><title>||html_text||title||</title></head>\n<body>\n";
  tags = 2;
  const std::string filler(60, 'x');
  for (int row = 0; tags < 200; ++row) {
    page += "<tr class=\"row\"><td>" + filler + "</td>\n";
    switch (row % 5) {
      case 0: page += "<td>||name||</td><td>||value||</td>\n"; tags += 2; break;
      case 1: page += "<td>||html_text||value||</td><td>||href_text||dn||</td>\n"; tags += 2; break;
      case 2: page += "||ifequal||mode||1||\n<td>one</td>\n||else||\n<td>||name||</td>\n||endif||\n"; tags += 4; break;
      case 3: page += "<td>||lchop||value||20||</td>\n"; tags += 1; break;
      case 4: page += "<td>||is_checked||flag||</td><td>||add||count||1k||</td>\n"; tags += 2; break;
    }
    page += "</tr>\n";
  }
  while (page.size() < 20 * 1024) page += "<!-- " + filler + " -->\n";
  page += "</body>\n</html>\n";
  return page;
}

double expansions_per_second(const fs::path& dir, double seconds, bool cached, std::size_t& bytes) {
  TemplateSetup setup;
  setup.error = [](std::string_view) {};
  setup.progress = [](std::string_view) {};
  VariableSet variables;
  variables.set("title", "Directory <list>");
  variables.set("name", "cn=Someone");
  variables.set("value", "A value with a few words & marks");
  variables.set("dn", "cn=Someone,ou=people,dc=example,dc=com");
  variables.set("mode", "0");
  variables.set("flag", "yes");
  variables.set("count", "41");
  std::FILE* sink = std::fopen("/dev/null", "wb");
  const auto start = std::chrono::steady_clock::now();
  long count = 0;
  double elapsed = 0;
  while (elapsed < seconds) {
    if (!cached) template_cache_clear();
    TemplateEngine engine(setup);
    engine.attach(variables, true);
    engine.set_output(sink, count == 0);
    engine.expand_file(dir.string(), "page.tpl");
    if (count == 0) bytes = engine.captured_text().size();
    ++count;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::fclose(sink);
  return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const fs::path dir = fs::temp_directory_path() / "kestrune_template_bench";
  fs::create_directories(dir);
  int tags = 0;
  const std::string page = make_page(tags);
  std::ofstream(dir / "page.tpl", std::ios::binary) << page;
  std::size_t bytes = 0;
  const double parsed_each_time = expansions_per_second(dir, seconds, false, bytes);
  const double cached = expansions_per_second(dir, seconds, true, bytes);
  std::printf("page: %zu bytes, %d tags, %zu bytes written\n", page.size(), tags, bytes);
  std::printf("read and parsed every time: %.0f expansions/s\n", parsed_each_time);
  std::printf("parsed once, cached:        %.0f expansions/s\n", cached);
  fs::remove_all(dir);
  return 0;
}
