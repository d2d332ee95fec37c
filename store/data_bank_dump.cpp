// The bank's dump: the text the manager console's "stats" command shows an
// administrator who paused a connection to see where the store stands - the
// bins with their readers and lock holders, the schema's fields and
// structures. Every line ends in CR LF because it goes to the console as is.
//
// The bin figures come from bin_status (a bin held by a stuck writer shows
// who holds it, its figures printed as "-").
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/thread_identity.h"
#include "store/bin_record.h"
#include "store/bin_status.h"
#include "store/data_bank.h"

namespace kestrune::store {

namespace {

// Builds one text string section by section, with the flag bits choosing which sections go in. The
// two bin sections share a single set of figures, gathered once before either prints, so the
// summary and the table cannot disagree. The field and structure sections are read straight from
// the schema. Every line passes through one printf-style helper that adds the line end, and column
// widths are kept in step between the format strings by hand, so a change to one row format has to
// be made in its siblings and its heading too.
const std::string kDashLine(78, '-');

// Formats twice: the first pass only measures, the second writes into the grown string. A va_list
// cannot be walked twice, hence the copy. One extra byte is made for the NUL that vsnprintf writes
// and then cut off: "%04d" with 7 measures 4, grows the string by 5 and leaves "0007". An empty or
// failed format still yields a bare line end.
[[gnu::format(printf, 2, 3)]] void add_line(std::string& out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(length) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(length));
  }
  va_end(again);
  out += "\r\n";
}

// The formats use %d, and a variadic call does not convert its arguments, so each 64-bit figure
// has to be narrowed before it is passed.
int as_int(std::int64_t value) { return static_cast<int>(value); }

// Each piece carries its own leading blank, so the pieces join in any combination: a single-valued
// field with hidden level 2 gives " SINGLE HIDDEN2". The level is a number and not a flag bit,
// which is why it is handled between the plain tests and the table.
std::string field_extras(const schema::SchemaField& field) {
  struct Flag {
    std::uint32_t bit;
    const char* text;
  };
  std::string extras;
  if (field.flags & schema::kFlagSingleValue) extras += " SINGLE";
  if (field.flags & schema::kFlagMatchCase) extras += " MATCH_CASE";
  if (field.hidden() > 0) extras += " HIDDEN" + std::to_string(field.hidden());
  static constexpr Flag kAfterHidden[] = {
      {schema::kFlagCodedSsha, " CODE_SSHA"}, {schema::kFlagCodedSha, " CODE_SHA"},
      {schema::kFlagCodedCrypt, " CODE_CRYPT"}, {schema::kFlagCodedMd5, " CODE_MD5"},
      {schema::kFlagAdminMod, " ADMIN"},        {schema::kFlagSystemMod, " SYSTEM"},
  };
  for (const Flag& flag : kAfterHidden) {
    if (field.flags & flag.bit) extras += flag.text;
  }
  if (field.match) extras += " MATCH(" + *field.match + ")";
  return extras;
}

}  // namespace

std::string DataBank::dump(int flags) {
  std::string out;
  // schema_ is dereferenced further down without a test of its own, so this check has to stay
  // ahead of it.
  if (!access_.ready()) return out;
  const std::vector<Bin*> bins = access_.bins();
  const std::string& bins_directory = access_.bins_directory();
  const int capacity_k = access_.settings().bin_ksize;

  std::vector<BinStatus> figures;
  // Asking for a bin's status may wait on a busy bin, so a dump of fields or structures alone
  // skips it. The figures are pushed in the order of bins, which lets the table below use one
  // index for both.
  if (flags & (kDumpSummary | kDumpBins)) {
    figures.reserve(bins.size());
    for (Bin* bin : bins) figures.push_back(bin_status(*bin, capacity_k, bins_directory));
  }

  if (flags & kDumpSummary) {
    int loaded = 0;
    std::int64_t loaded_size = 0;
    std::int64_t total_size = 0;
    // Bins not in memory count towards the total only. With one loaded bin of 1000 bytes and one
    // unloaded of 500, the line reads 1 loaded and "1000 of 1500 bytes".
    for (const BinStatus& bin : figures) {
      total_size += static_cast<std::int64_t>(bin.size);
      if (!bin.loaded) continue;
      ++loaded;
      loaded_size += static_cast<std::int64_t>(bin.size);
    }
    add_line(out, "%s", kDashLine.c_str());
    add_line(out, "DataBank - %s", bins_directory.c_str());
    add_line(out, "         Num Bins - %d     Max Bin Size - %dk bytes", as_int(static_cast<std::int64_t>(bins.size())),
             capacity_k);
    add_line(out, "         Bins Loaded - %d     Bin Size - %d of %d bytes", loaded, as_int(loaded_size),
             as_int(total_size));
  }

  if (flags & kDumpBins) {
    // The line break at the start of the format puts a blank line before the heading.
    add_line(out, "\r\n BIN   Loaded     Size  Clear Blocks  Records  Read  Lock");
    for (std::size_t i = 0; i < bins.size(); ++i) {
      const BinStatus& bin = figures[i];
      const std::string& path = bin.path;
      const int index = as_int(static_cast<std::int64_t>(i));
      if (!bin.loaded) {
        add_line(out, "%04d -  %-5s   %6d                                     %s", index, "false",
                 as_int(static_cast<std::int64_t>(bin.size)), path.c_str());
      } else if (bin.busy) {
        // The reader count and the lock holder are still known for a busy bin. The dashes are
        // printed as strings with the same widths as the numbers in the row below, so the columns
        // stay aligned.
        add_line(out, "%04d -  %-5s   %6s  %6s in %2s   %6s   %2d   %-5s %s", index, "true", "-", "-", "-", "-",
                 bin.readers, bin.holder.c_str(), path.c_str());
      } else {
        add_line(out, "%04d -  %-5s   %6d  %6d in %2d   %6d   %2d   %-5s %s", index, "true",
                 as_int(static_cast<std::int64_t>(bin.size)), as_int(bin.clear_size),
                 as_int(static_cast<std::int64_t>(bin.clear_blocks)), as_int(static_cast<std::int64_t>(bin.records)),
                 bin.readers, bin.holder.c_str(), path.c_str());
      }
    }
  }

  const std::vector<schema::SchemaField*> fields = schema_->fields();
  if (flags & kDumpSummary) {
    add_line(out, "%s", kDashLine.c_str());
    add_line(out, "Schema - %s", schema_->directory().c_str());
    add_line(out, "         objectclass = '%s'     Structures = %d     Field = %d",
             schema_->objectclass_name().c_str(), as_int(static_cast<std::int64_t>(schema_->structures().size())),
             as_int(static_cast<std::int64_t>(fields.size())));
    add_line(out, "              Next Structure = %s     Next Field = %s", schema_->next_struct_id().printed().c_str(),
             schema_->next_field_id().printed().c_str());
  }

  if (flags & kDumpFields) {
    add_line(out, "\r\n  Field ID  Name                   Type    Size  Search  Extra");
    for (const schema::SchemaField* field : fields) {
      const std::string id = field->id.printed();
      const std::string extras = field_extras(*field);
      const int usage = field->usage_count.load();
      // A length below 1 leaves the size column blank; the eight spaces in this format stand for
      // the two, four and two characters of the other one.
      if (field->max_length < 1) {
        add_line(out, "%10s  %-20s  %-7s        %6d  %s", id.c_str(), field->name.c_str(), field_type_name(field->type),
                 usage, extras.c_str());
      } else {
        add_line(out, "%10s  %-20s  %-7s  %4d  %6d  %s", id.c_str(), field->name.c_str(), field_type_name(field->type),
                 static_cast<int>(field->max_length), usage, extras.c_str());
      }
    }
  }

  if (flags & kDumpStructures) {
    add_line(out, "\r\n Struct ID  Name                  System  Requires  Allowed");
    for (const auto& structure : schema_->structures()) {
      add_line(out, "%10s  %-20s   %4d     %4d     %4d", structure->id.printed().c_str(), structure->name.c_str(),
               as_int(static_cast<std::int64_t>(structure->system.size())),
               as_int(static_cast<std::int64_t>(structure->required.size())),
               as_int(static_cast<std::int64_t>(structure->allowed.size())));
    }
  }

  // The closing rule is printed whatever the flags, so an empty result can only mean that the
  // store is not open.
  add_line(out, "%s", kDashLine.c_str());
  return out;
}

}  // namespace kestrune::store
