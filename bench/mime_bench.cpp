// QLBASE - base library of the Quillon mail system.
//
// Mail in and out: a 10,000-message mbox imported into notes, against GMime
// parsing the same mbox alone (the floor: parse, build nothing of ours);
// and those notes written out as messages, against GMime writing the same
// messages it parsed. The import also reports the process's peak resident
// memory, which stays near one message's worth whatever the mbox holds.
// A few messages with large attachments show the import of parts held in
// files against GMime decoding the same parts.
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mime/mailbox.h"
#include "qlbase/mime/mimemsg.h"
#include "qlbase/notes/note.h"
#include "ratio.h"

namespace {

// Writes two scratch mboxes, each on first use, and runs the library and GMime over the same
// files. MailboxImport hands each note to a callback: Drop frees it at once for the import
// timings, while Keep stores it for the export timings. Messages holds the mbox in both forms, as
// GMime messages and as notes, so that the two writing benchmarks start from finished objects. The
// benchmarks count messages as items, and main compares the resulting rates by benchmark name.
constexpr int kMessages = 10000;

// The mbox, written once per run into a scratch directory.
const std::string& Mbox() {
  static const std::string path = [] {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/qlbase-mime-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string p = std::string(dir) + "/box";
    FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr) std::abort();
    std::string attachment;
    // Each line is 64 base64 characters, or 48 bytes with no padding, so the 30 lines join into
    // one attachment of 1,440 bytes.
    for (int i = 0; i < 30; ++i) attachment += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\n";
    for (int i = 0; i < kMessages; ++i) {
      std::fprintf(f,
                   "From sender%d@example.com Tue Jul  1 10:52:37 2003\n"
                   "From: =?UTF-8?Q?Andr=C3=A9_Number_%d?= <sender%d@example.com>\n"
                   "To: Ann <ann@example.org>, bob@example.net\n"
                   "Cc: carol@example.com\n"
                   "Subject: Message number %d about the report\n"
                   "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
                   "Message-ID: <m%d@example.com>\n"
                   "MIME-Version: 1.0\n",
                   i, i, i, i, i);
      // Even messages are plain text of 20 lines and odd ones are multipart with the attachment,
      // which gives 5,000 of each.
      if (i % 2 == 0) {
        std::fprintf(f, "Content-Type: text/plain; charset=utf-8\n\n");
        for (int l = 0; l < 20; ++l) std::fprintf(f, "Line %d of the body of message %d.\n", l, i);
      } else {
        std::fprintf(f,
                     "Content-Type: multipart/mixed; boundary=\"b%d\"\n\n"
                     "--b%d\nContent-Type: text/plain\n\nSee the attachment.\n"
                     "--b%d\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
                     "Content-Transfer-Encoding: base64\n\n%s--b%d--\n",
                     i, i, i, attachment.c_str(), i);
      }
      // The blank line that ends a message in an mbox, ahead of the next "From " line.
      std::fprintf(f, "\n");
    }
    // Closing flushes the buffered text, so the file is complete before a benchmark opens it.
    std::fclose(f);
    // The scratch directory goes with the process.
    static std::string scratch;
    scratch = dir;
    // The handler cannot capture, so it reads the static scratch. It must not use path, whose
    // initialization ends after this registration and which is therefore destroyed before the
    // handler runs; scratch was constructed earlier and still exists then. The file goes first, as
    // rmdir removes only an empty directory.
    std::atexit([] {
      (void)std::remove((scratch + "/box").c_str());
      (void)rmdir(scratch.c_str());
    });
    return p;
  }();
  return path;
}

void GMimeParseMbox(benchmark::State& state) {
  g_mime_init();
  // Fetched ahead of the loop, so that writing the mbox is not timed.
  const std::string& path = Mbox();
  for (auto _ : state) {
    GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    // Makes the parser split the stream at the "From " lines; each construct call then returns the
    // next message.
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    int n = 0;
    while (!g_mime_parser_eos(parser)) {
      GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
      // A null message ends the loop early. The count then falls short, and the check below
      // reports it.
      if (m == nullptr) break;
      ++n;
      g_object_unref(m);
    }
    if (n != kMessages) state.SkipWithError("GMime did not find every message");
    g_object_unref(parser);
    g_object_unref(stream);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(GMimeParseMbox)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes over the note and frees it before the import goes on, so notes do not pile up. The count
// goes back through user, which must point to an int.
ULONG Drop(MAILBOXITEM* item, void* user) {
  item->note->somFree();
  ++*static_cast<int*>(user);
  return 0;
}

void ImportMbox(benchmark::State& state) {
  const std::string& path = Mbox();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    int n = 0;
    // Both the return code and the count are checked, since a short import would otherwise pass
    // for a fast one.
    if (MailboxImport(path.c_str(), MAILBOX_MBOX, &Drop, &n) != 0 || n != kMessages) {
      state.SkipWithError("the import did not take every message");
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.SetItemsProcessed(state.iterations() * kMessages);
  // ru_maxrss is in KiB on Linux, so 20480 becomes 20 MiB. It is the highest value since the
  // process started, whichever benchmark caused it. The benchmarks that keep all messages in
  // memory are registered further down; running them first would raise this figure.
  state.counters["peak_rss_mib"] = static_cast<double>(after.ru_maxrss) / 1024.0;
}
BENCHMARK(ImportMbox)->Unit(benchmark::kMillisecond)->UseRealTime();

// A few messages with 8 MiB attachments: the import decodes each straight
// into its part's file. Its floor is GMime parsing the same mbox and
// decoding every leaf into nothing.
constexpr int kLargeMessages = 4;
// A size to aim for: whole lines of 57 bytes are written, so each attachment decodes to 147168 *
// 57 = 8388576 bytes, 32 short of 8 MiB.
constexpr std::size_t kLargeAttachment = 8u << 20;

const std::string& LargeMbox() {
  static const std::string path = [] {
    char dir[] = "/tmp/qlbase-mime-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string p = std::string(dir) + "/large";
    FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr) std::abort();
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 76 base64 characters stand for exactly 57 bytes, so no line needs padding.
    std::string line(76, 'A');
    for (int m = 0; m < kLargeMessages; ++m) {
      std::fprintf(f,
                   "From a@example.com Tue Jul  1 10:52:37 2003\nFrom: a@example.com\n"
                   "Subject: large %d\nMIME-Version: 1.0\n"
                   "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
                   "--b\nContent-Type: text/plain\n\nSee the attachment.\n"
                   "--b\nContent-Type: application/octet-stream\n"
                   "Content-Transfer-Encoding: base64\n\n", m);
      for (std::size_t at = 0; at < kLargeAttachment / 57; ++at) {
        for (std::size_t i = 0; i < line.size(); ++i) line[i] = kB64[(at * 7 + i * 13 + m) % 64];
        std::fprintf(f, "%s\n", line.c_str());
      }
      std::fprintf(f, "--b--\n\n");
    }
    std::fclose(f);
    static std::string scratch;
    scratch = dir;
    std::atexit([] {
      (void)std::remove((scratch + "/large").c_str());
      (void)rmdir(scratch.c_str());
    });
    return p;
  }();
  return path;
}

// Called for each object in the message's tree. Multiparts are passed over, as only leaf parts
// have content; writing that content to the stream undoes its transfer encoding. The content still
// belongs to the part and is not released here.
void DecodeLeaves(GMimeObject*, GMimeObject* part, gpointer sink) {
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content != nullptr) (void)g_mime_data_wrapper_write_to_stream(content, GMIME_STREAM(sink));
}

void GMimeDecodeLargeMbox(benchmark::State& state) {
  g_mime_init();
  const std::string& path = LargeMbox();
  for (auto _ : state) {
    GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    // Discards what it is given, so the timing covers the decoding but no output.
    GMimeStream* sink = g_mime_stream_null_new();
    int n = 0;
    while (!g_mime_parser_eos(parser)) {
      GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
      if (m == nullptr) break;
      // Parsing alone leaves the attachments encoded. The decoding happens here and has to come
      // before the message is released.
      g_mime_message_foreach(m, &DecodeLeaves, sink);
      ++n;
      g_object_unref(m);
    }
    if (n != kLargeMessages) state.SkipWithError("GMime did not find every message");
    g_object_unref(sink);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  state.SetItemsProcessed(state.iterations() * kLargeMessages);
}
BENCHMARK(GMimeDecodeLargeMbox)->Unit(benchmark::kMillisecond)->UseRealTime();

void ImportLargeMbox(benchmark::State& state) {
  const std::string& path = LargeMbox();
  for (auto _ : state) {
    int n = 0;
    if (MailboxImport(path.c_str(), MAILBOX_MBOX, &Drop, &n) != 0 || n != kLargeMessages) {
      state.SkipWithError("the import did not take every message");
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.SetItemsProcessed(state.iterations() * kLargeMessages);
  // Again the peak of the whole process, so it cannot be lower than the figure ImportMbox reported
  // earlier in the same run.
  state.counters["peak_rss_mib"] = static_cast<double>(after.ru_maxrss) / 1024.0;
}
BENCHMARK(ImportLargeMbox)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same messages in both forms. Neither list is released between benchmarks, since GMimeWrite
// and ExportNotes go over them again in each pass.
struct Parsed {
  std::vector<GMimeMessage*> gmime;
  std::vector<NOTE*> notes;
};

// Takes over the note as Drop does, but stores it; user must point to a Parsed.
ULONG Keep(MAILBOXITEM* item, void* user) {
  static_cast<Parsed*>(user)->notes.push_back(item->note);
  return 0;
}

const Parsed& Messages() {
  // Parses and imports once, on the first call, which both callers make before their timing loops.
  static const Parsed parsed = [] {
    g_mime_init();
    Parsed p;
    GMimeStream* stream = g_mime_stream_fs_open(Mbox().c_str(), O_RDONLY, 0, nullptr);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    while (!g_mime_parser_eos(parser)) {
      GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
      if (m == nullptr) break;
      p.gmime.push_back(m);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    (void)MailboxImport(Mbox().c_str(), MAILBOX_MBOX, &Keep, &p);
    return p;
  }();
  return parsed;
}

void GMimeWrite(benchmark::State& state) {
  const Parsed& p = Messages();
  for (auto _ : state) {
    GMimeStream* sink = g_mime_stream_mem_new();
    for (GMimeMessage* m : p.gmime) {
      (void)g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, sink);
      (void)g_mime_stream_reset(sink);
      // Empties the buffer after each message, so that it does not grow to hold all 10,000. The
      // reset above only moves the position back to the start; the old bytes stay until the size
      // is set to 0. The array keeps its memory, so later messages seldom need to allocate.
      g_byte_array_set_size(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink)), 0);
    }
    g_object_unref(sink);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.gmime.size()));
}
BENCHMARK(GMimeWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExportNotes(benchmark::State& state) {
  const Parsed& p = Messages();
  for (auto _ : state) {
    for (NOTE* note : p.notes) {
      char* text = nullptr;
      std::size_t size = 0;
      if (MimeExportNote(note, &text, &size) != 0) state.SkipWithError("an export failed");
      // Each export returns its own block, which the caller must free. Freeing it inside the loop
      // keeps memory level and makes allocation part of the measured cost.
      MemFreeMem(__FILE__, __LINE__, text);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.notes.size()));
}
BENCHMARK(ExportNotes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  // UseRealTime adds "/real_time" to a benchmark's name, so the names here must carry it to be
  // found. The rates are messages per second: with GMime at 20,000, a ratio of 0.5 means 10,000
  // for the library.
  return bench::RunWithRatios(
      argc, argv,
      {{"mbox import into notes / GMime parse only", "ImportMbox/real_time", "GMimeParseMbox/real_time",
        "items_per_second", ">= 0.5"},
       {"notes exported / GMime writing the same messages", "ExportNotes/real_time",
        "GMimeWrite/real_time", "items_per_second", ">= 0.5"},
       {"mbox of 8 MiB attachments imported into parts' files / GMime decoding them",
        "ImportLargeMbox/real_time", "GMimeDecodeLargeMbox/real_time", "items_per_second",
        "none set"}});
}
