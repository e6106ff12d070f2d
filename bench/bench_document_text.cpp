// The text of a 100-page PDF through the extraction worker (a fresh worker
// process per document, its start included) beside pdftotext on the same file
// in the same run; the ratio of the two holds where times on this shared
// machine do not.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/providers/document_text.h"

extern char** environ;

// Fontconfig, which cairo loads to draw the PDF, keeps a process-lifetime
// cache that a sanitizer build's leak checker reports at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// 100 pages of nine lines each: about 58 KB of text, inside the extraction bound.
const std::string& hundred_pages() {
  static const std::string pdf = [] {
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    for (int page = 1; page <= 100; ++page) {
      for (int line = 0; line < 9; ++line) {
        cairo_move_to(cr, 40, 60 + 18 * line);
        cairo_show_text(cr, ("Page " + std::to_string(page) + " line " + std::to_string(line) +
                             ": the strategy rebalanced at the close of the bar")
                                .c_str());
      }
      cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
  }();
  return pdf;
}

const std::filesystem::path& pdf_file() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("vexlo-bench-" + std::to_string(::getpid()) + ".pdf");
    std::ofstream(p, std::ios::binary) << hundred_pages();
    return p;
  }();
  return path;
}

void BM_ExtractionWorker(benchmark::State& state) {
  const vexlo::agent::ExtractionSettings settings{.executable = VEXLO_WORKER_EXECUTABLE};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = vexlo::agent::extract_document(hundred_pages(), ".pdf", settings);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["textBytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_Pdftotext(benchmark::State& state) {
  const std::string file = pdf_file().string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("pdftotext"), const_cast<char*>(file.c_str()), const_cast<char*>("-"), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "pdftotext", &actions, nullptr, argv, environ) != 0) state.SkipWithError("pdftotext");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    bytes = text.size();
  }
  state.counters["textBytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExtractionWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
