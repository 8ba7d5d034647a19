// What the VM administration routes read from requests: query flags, names
// from the path, confinement to a directory, ISO names, multipart bodies and
// the preflight answer.
#include "confighttp/multipart_file_reader.h"
#include "confighttp/vm_request.h"

#include "foundation/host_unique_id.h"
#include "support/temp_directory.h"
#include "vm/gpu_preflight.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

  // Each row pairs a query string with whether delete_disk=true counts as one of its arguments.
  // The name is matched without regard to case, while the value is percent-decoded and then
  // compared exactly: %74rue decodes to true and matches, but True, 1 and true2 do not. An
  // argument ends at an ampersand, so neither note=delete_disk=true nor a longer name such as
  // xdelete_disk sets the flag.
  TEST(VmRequest, QueryFlagsAreWholeArguments) {
    struct {
      const char *query;
      bool set;
    } cases[] {
      {"delete_disk=true", true},
      {"a=1&delete_disk=true", true},
      {"DELETE_DISK=true", true},
      {"delete_disk=%74rue", true},
      {"delete_disk=True", false},
      {"delete_disk=1", false},
      {"delete_disk=true2", false},
      {"note=delete_disk=true", false},
      {"xdelete_disk=true", false},
      {"", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::query_argument_is(c.query, "delete_disk", "true"), c.set) << c.query;
    }
  }

  // Decoding is a single pass: in my%2520snap the %25 becomes a percent sign and the 20 after it
  // is left alone, giving my%20snap rather than a space. A plus sign stays a plus, and incomplete
  // or non-hex escapes stay as written. An encoded NUL or an empty name gives no name at all. The
  // result may still contain ../, so a caller that builds a file path needs path_below as well.
  TEST(VmRequest, PathNamesAreDecodedOnce) {
    struct {
      const char *raw;
      std::optional<std::string> name;
    } cases[] {
      {"my%20snap", "my snap"},
      {"my%2520snap", "my%20snap"},
      {"a+b", "a+b"},
      {"%2e%2E%2fx", "../x"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"restore/x", "restore/x"},
      {"nul%00", std::nullopt},
      {"", std::nullopt},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::decode_path_name(c.raw), c.name) << c.raw;
    }
  }

  TEST(VmRequest, PathsStayStrictlyBelowTheDirectory) {
    test_support::temp_directory temp {"vm-request"};
    const auto isos = temp / "isos";
    fs::create_directories(isos / "sub");
    // This sibling shares the prefix isos, so a plain string comparison would take
    // ../isos-old/a.iso for a path below the directory.
    fs::create_directories(temp / "isos-old");
    // The link sits inside the directory by name but leads to the sibling, so link/a.iso is
    // refused only if links are followed before comparing.
    fs::create_symlink(temp / "isos-old", isos / "link");
    std::ofstream {isos / "a.iso"} << "x";
    // A target need not exist, as new.iso shows, and an absolute name is accepted when it points
    // below the directory. Names that resolve to the directory itself, such as a dot or sub/..,
    // are refused. The result is normalised: sub/../a.iso comes back as isos/a.iso, and sub/
    // without its final slash.
    struct {
      std::string name;
      std::optional<fs::path> target;
    } cases[] {
      {"a.iso", isos / "a.iso"},
      {"new.iso", isos / "new.iso"},
      {"sub/../a.iso", isos / "a.iso"},
      {(isos / "a.iso").string(), isos / "a.iso"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"sub/..", std::nullopt},
      {"sub/", isos / "sub"},
      {"./", std::nullopt},
      {"../isos-old/a.iso", std::nullopt},
      {"link/a.iso", std::nullopt},
      {"/etc/passwd", std::nullopt},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::path_below(isos.string(), c.name), c.target) << c.name;
    }
    // A configured directory that ends in a slash must give the same path as one without it.
    EXPECT_EQ(confighttp::path_below(isos.string() + "/", "a.iso"), isos / "a.iso");
  }

  TEST(VmRequest, PlainIsoNames) {
    for (const char *name : {"a.iso", "Win11.ISO", "disk.Img", ".hidden.iso"}) {
      EXPECT_TRUE(confighttp::is_plain_iso_name(name)) << name;
    }
    // The extension needs a stem before it, both kinds of slash are refused, and two dots in a row
    // are refused even in the middle of a name.
    for (std::string name : {".iso", "a/b.iso", "a\\b.iso", "x..y.iso", "image.qcow2", ""}) {
      EXPECT_FALSE(confighttp::is_plain_iso_name(name)) << name;
    }
    // 251 letters and the 4 characters of the extension make 255, the longest name accepted; one
    // letter more is refused.
    EXPECT_TRUE(confighttp::is_plain_iso_name(std::string(251, 'a') + ".iso"));
    EXPECT_FALSE(confighttp::is_plain_iso_name(std::string(252, 'a') + ".iso"));
  }

  // The reader sees a body in whatever pieces the network delivers: each
  // case is read whole, byte by byte and in pieces of 3, with one outcome.
  TEST(VmRequest, MultipartFilePart) {
    const std::string type = "multipart/form-data; boundary=B";
    const std::string file = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d.iso\"\r\n\r\nDATA\r\n";
    const std::string text = "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nhello\r\n";
    // Empty data means that no usable file is expected, and the filename is then left unchecked.
    struct {
      std::string content_type;
      std::string body;
      bool boundary;
      std::string filename;
      std::string data;
    } cases[] {
      {type, file + "--B--\r\n", true, "d.iso", "DATA"},
      {type, text + file + "--B--\r\n", true, "d.iso", "DATA"},
      {type, text + "--B--\r\n", true, "", ""},
      // The empty part is passed over; a name stays in force for the next.
      {type, "--B\r\nfilename=\"e.iso\"\r\n\r\n--B\r\n\r\nlater\r\n--B--", true, "e.iso", "later"},
      {type, "--B\r\nfilename=\"e.iso\"\r\n\r\n\r\n--B--", true, "", ""},
      {type, file, true, "", ""},
      {"multipart/form-data; boundary=\"B\"", file + "--B--\r\n", true, "", ""},
      {"multipart/form-data", file + "--B--\r\n", false, "", ""},
      {type, "--B\r\nfilename=\"x.iso\"\r\n\r\nraw\n--B--", true, "x.iso", "raw\n"},
      // A CR LF inside the data, and a delimiter's start that is none.
      {type, "pre--B\r\nfilename=\"y.iso\"\r\n\r\na\r\nb--Bx\r\n-\r\n--B--", true, "y.iso", "a\r\nb"},
    };
    for (const auto &c : cases) {
      // No body in the table is empty, so the first piece size is never zero and the loop below
      // always advances.
      for (std::size_t piece : {c.body.size(), std::size_t {1}, std::size_t {3}}) {
        confighttp::multipart_file_reader reader(c.content_type);
        std::string data;
        for (std::size_t at = 0; at < c.body.size(); at += piece) {
          reader.feed(std::string_view(c.body).substr(at, piece), [&data](std::string_view bytes) { data.append(bytes); });
        }
        EXPECT_EQ(reader.has_boundary(), c.boundary) << c.body;
        // A file counts only when it was completed and had bytes. The row holding just the file
        // part, with no closing delimiter, must therefore not count, even if its data has already
        // reached the callback.
        bool found = reader.file_complete() && !data.empty();
        EXPECT_EQ(found, !c.data.empty()) << c.body << " in pieces of " << piece;
        if (found) {
          EXPECT_EQ(reader.filename(), c.filename) << c.body;
          EXPECT_EQ(data, c.data) << c.body << " in pieces of " << piece;
          EXPECT_EQ(reader.file_size(), data.size());
        }
      }
    }
  }

  TEST(VmRequest, PreflightAnswerHasItsElevenMembers) {
    // The answer takes host_uuid from this process-wide id, so it is set before the JSON is built.
    set_host_unique_id("0123abcd-0000-0000-0000-000000000000");
    auto failed = vm::GpuPreflightResult::failure("vm_not_found", "The selected VM is unavailable.", "Refresh the VM list.");
    failed.unit_instance = "never shown";
    // The JSON library writes object keys in alphabetical order, so the whole text can be
    // compared. On failure the message appears under both error and message, and unit_instance,
    // though filled in above, must not appear.
    EXPECT_EQ(confighttp::make_vm_preflight_json(7, failed).dump(),
              R"({"already_assigned":false,"code":"vm_not_found","error":"The selected VM is unavailable.",)"
              R"("host_uuid":"0123abcd-0000-0000-0000-000000000000","message":"The selected VM is unavailable.",)"
              R"("next_action":"Refresh the VM list.","protocol":1,"requires_vm_restart":false,"status":false,)"
              R"("vm_id":7,"vm_uuid":""})");
    vm::GpuPreflightResult passed;
    passed.ok = true;
    passed.message = "ready";
    // On success error stays empty even though the result carries a message.
    EXPECT_EQ(confighttp::make_vm_preflight_json(7, passed)["error"], "");
  }

}  // namespace
