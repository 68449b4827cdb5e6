// Fitting a 3840x2160 PNG screenshot to 1280 and re-encoding it, side by side in one process:
// our functions, libvips' own vips_thumbnail, ImageMagick (Magick++), and decoding the PNG alone
// (the floor). Run: nrv_bench --benchmark_filter=Picture (the CPU column counts every thread of
// the process: libvips and ImageMagick both work on several threads).
//
// The screenshot comes in three forms, each arm saying which it reads ("/<input>"): 0, the
// desktop helper's own file in stored blocks; 1, the helper's own as it writes it (RGB, no row
// filters, the fastest zlib level); 2, libvips' default PNG (RGBA, zlib level 6, row filters
// chosen per row), the yardsticks' input. The output arms ("Output/<level>/<filter>") encode the
// fitted picture alone at each PNG setting, and say its size.
//
// The fit's anchor is "FitBesideDecode/<input>": in each iteration it decodes the file alone on
// one thread with libvips (every row pulled from the decoder, nothing else), fits the same file,
// fits it with libvips' own resize and PNG save (the program's fit before), and decodes it with
// the fit's own reader (libpng's rows into one buffer, as the fit reads a PNG), in turn, the
// order changed each iteration, and gives each arm's CPU time and the ratios fit/decode,
// libvips/decode and fit/own_decode as counters. Run it with --benchmark_repetitions=N for the
// ratios run by run:
//   nrv_bench --benchmark_filter=FitBesideDecode --benchmark_repetitions=10
//
// The screenshot is made here: a desktop-like picture (gradient background, flat windows with
// title bars, lines of text, one noisy "photo") so that runs are repeatable.

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <vips/vips8>

#ifdef NRV_HAVE_MAGICK
#include <Magick++.h>
#endif

#include "engine/png_rows.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/picture.hpp"

namespace {

using vips::VImage;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr int kSide = 1280;

struct Screenshot {
  std::filesystem::path path;
  std::string bytes;
  std::string base64;
};

VImage desktop_picture() {
  VImage x = VImage::xyz(kWidth, kHeight);
  VImage background =
      (x[0] * (60.0 / kWidth) + x[1] * (90.0 / kHeight) + 40).cast(VIPS_FORMAT_UCHAR);
  VImage canvas =
      VImage::bandjoin({background, background + 20, background + 60}).cast(VIPS_FORMAT_UCHAR);
  std::mt19937 random(11);
  for (int w = 0; w < 6; ++w) {
    int left = 100 + w * 560, top = 120 + (w % 3) * 600, width = 1400, height = 1000;
    VImage window = VImage::black(width, height, VImage::option()->set("bands", 3)) + 245;
    VImage title = VImage::black(width, 60, VImage::option()->set("bands", 3)) + 200;
    window = window.insert(title, 0, 0);
    std::string lines;
    for (int l = 0; l < 26; ++l) {
      lines += "Line " + std::to_string(l) + " of window " + std::to_string(w) +
               ": the quick brown fox jumps over the lazy dog 0123456789\n";
    }
    VImage text =
        VImage::text(lines.c_str(), VImage::option()->set("dpi", 110)->set("width", 1300));
    VImage ink = (255 - text).cast(VIPS_FORMAT_UCHAR);
    VImage glyphs = VImage::bandjoin({ink, ink, ink});
    window = window.insert(glyphs.extract_area(0, 0, std::min(glyphs.width(), width - 60),
                                               std::min(glyphs.height(), height - 120)),
                           30, 90);
    canvas = canvas.insert(window.cast(VIPS_FORMAT_UCHAR), left, top);
  }
  std::string noise(600 * 400 * 3, '\0');
  for (char& byte : noise) {
    byte = static_cast<char>(random());
  }
  VImage photo = VImage::new_from_memory(noise.data(), noise.size(), 600, 400, 3, VIPS_FORMAT_UCHAR)
                     .gaussblur(2.0)
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy_memory();
  canvas = canvas.insert(photo, 3000, 1500);
  VImage alpha = VImage::black(kWidth, kHeight) + 255;
  return canvas.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR))
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

const Screenshot& screenshot() {
  static Screenshot shot;
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("nrv_bench") != 0) {
      std::abort();
    }
    shot.path = std::filesystem::temp_directory_path() /
                ("nrv-bench-screenshot-" + std::to_string(getpid()) + ".png");
    desktop_picture().pngsave(shot.path.c_str(), VImage::option()->set("strip", true));
    std::ifstream in(shot.path, std::ios::binary);
    shot.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    shot.base64 = nrv::base64_encode(shot.bytes);
    std::atexit([] { std::filesystem::remove(shot.path); });
  });
  return shot;
}

std::size_t save(const VImage& image, const char* suffix, vips::VOption* options) {
  void* data = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(suffix, &data, &size, options);
  g_free(data);
  return size;
}

// The screenshot as the desktop helper writes it: 8-bit RGB, no row filter, at a zlib level.
const std::filesystem::path& helper_screenshot(int level) {
  static std::filesystem::path paths[2];
  static std::once_flag once;
  std::call_once(once, [] {
    const Screenshot& shot = screenshot();
    VImage rgb = VImage::pngload(shot.path.c_str()).extract_band(0, VImage::option()->set("n", 3));
    for (int each : {0, 1}) {
      paths[each] =
          std::filesystem::temp_directory_path() /
          ("nrv-bench-helper" + std::to_string(each) + "-" + std::to_string(getpid()) + ".png");
      rgb.pngsave(paths[each].c_str(), VImage::option()
                                           ->set("strip", true)
                                           ->set("compression", each)
                                           ->set("filter", VIPS_FOREIGN_PNG_FILTER_NONE));
    }
    std::atexit([] {
      for (const auto& path : paths) {
        std::filesystem::remove(path);
      }
    });
  });
  return paths[level];
}

// The screenshot in the form an arm's argument names (see the top).
const std::filesystem::path& input(std::int64_t which) {
  return which == 2 ? screenshot().path : helper_screenshot(static_cast<int>(which));
}

void report(benchmark::State& state, const std::filesystem::path& path) {
  state.counters["input_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

// The floor, on one thread: the decoder's every row pulled in strips on the calling thread, as
// the fit pulls them, nothing kept.
void decode_one_thread(const std::filesystem::path& path) {
  VImage image =
      VImage::pngload(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  VipsRegion* region = vips_region_new(image.get_image());
  int tile_width = 0;
  int tile_height = 0;
  int lines = 0;
  vips_get_tile_size(image.get_image(), &tile_width, &tile_height, &lines);
  for (int top = 0; top < image.height(); top += lines) {
    VipsRect rows{0, top, image.width(), std::min(lines, image.height() - top)};
    if (vips_region_prepare(region, &rows) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(region->data);
  }
  g_object_unref(region);
}

// The fit's own PNG reader alone: every row read into its one buffer, nothing else.
void decode_own_rows(const std::filesystem::path& path) {
  static nrv::picture_detail::PngRows rows;
  if (rows.open(path) != nrv::picture_detail::PngRows::Opened::Rows) {
    std::abort();
  }
  for (std::uint32_t y = 0; y < rows.height(); ++y) {
    benchmark::DoNotOptimize(rows.next_row());
  }
  if (!rows.finish()) {
    std::abort();
  }
}

// The decoder reading every pixel into memory, on libvips' workers.
void BM_Picture_DecodePngOnly(benchmark::State& state) {
  const auto& path = input(state.range(0));
  for (auto _ : state) {
    VImage image =
        VImage::pngload(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    std::size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    benchmark::DoNotOptimize(pixels);
    g_free(pixels);
  }
  report(state, path);
}

void BM_Picture_DecodeOneThread(benchmark::State& state) {
  const auto& path = input(state.range(0));
  for (auto _ : state) {
    decode_one_thread(path);
  }
  report(state, path);
}

void BM_Picture_Ours_FitPng(benchmark::State& state) {
  const auto& path = input(state.range(0));
  for (auto _ : state) {
    auto picture = nrv::load_picture_fit_png(path, kSide);
    if (!picture) {
      state.SkipWithError(picture.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(picture->base64.data());
  }
  report(state, path);
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The same fit made of libvips' own operations, as the program made it before it shrank and
// encoded the rows itself: resize with the linear kernel, PNG at zlib level 1 without filters.
std::size_t libvips_fit(const std::filesystem::path& path) {
  VImage image = VImage::pngload(
      path.c_str(),
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
  const double scale = static_cast<double>(kSide) / std::max(image.width(), image.height());
  VImage fitted = image.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
  return save(fitted, ".png",
              VImage::option()
                  ->set("strip", true)
                  ->set("compression", 1)
                  ->set("filter", VIPS_FOREIGN_PNG_FILTER_NONE));
}

// The fit beside the one-thread decode of the same file and beside libvips' own fit, taking
// turns in an order that changes each iteration: the ratio of the fit's CPU time to the
// decode's is its cost over the least any fit of that file must spend.
void BM_Picture_FitBesideDecode(benchmark::State& state) {
  const auto& path = input(state.range(0));
  double spent[4] = {0, 0, 0, 0};  // decode, ours, libvips', our decoder alone
  std::size_t output_bytes = 0;
  int turn = 0;
  for (auto _ : state) {
    ++turn;
    for (int step = 0; step < 4; ++step) {
      const int arm = (turn + step) % 4;
      const double start = process_cpu_ms();
      if (arm == 0) {
        decode_one_thread(path);
      } else if (arm == 3) {
        decode_own_rows(path);
      } else if (arm == 1) {
        auto picture = nrv::load_picture_fit_png(path, kSide);
        if (!picture) {
          state.SkipWithError(picture.error().c_str());
          return;
        }
        output_bytes = picture->base64.size() / 4 * 3;
      } else {
        benchmark::DoNotOptimize(libvips_fit(path));
      }
      spent[arm] += process_cpu_ms() - start;
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["decode_cpu_ms"] = spent[0] / iterations;
  state.counters["fit_cpu_ms"] = spent[1] / iterations;
  state.counters["libvips_fit_cpu_ms"] = spent[2] / iterations;
  state.counters["fit/decode"] = spent[0] > 0 ? spent[1] / spent[0] : 0;
  state.counters["libvips/decode"] = spent[0] > 0 ? spent[2] / spent[0] : 0;
  state.counters["own_decode_cpu_ms"] = spent[3] / iterations;
  state.counters["fit/own_decode"] = spent[3] > 0 ? spent[1] / spent[3] : 0;
  state.counters["output_bytes"] = static_cast<double>(output_bytes);
  report(state, path);
  state.SetLabel(state.range(0) == 2   ? "libvips default RGBA, level 6"
                 : state.range(0) == 1 ? "helper's RGB, level 1, no filter"
                                       : "helper's RGB, stored");
}

// The fitted picture's PNG alone, at a zlib level (range 0) and a row filter (range 1).
void BM_Picture_Output(benchmark::State& state) {
  static VImage fitted = [] {
    VImage image = VImage::pngload(screenshot().path.c_str());
    return image
        .resize(static_cast<double>(kSide) / kWidth,
                VImage::option()->set("kernel", VIPS_KERNEL_LINEAR))
        .copy_memory();
  }();
  std::size_t size = 0;
  for (auto _ : state) {
    size = save(fitted, ".png",
                VImage::option()
                    ->set("strip", true)
                    ->set("compression", static_cast<int>(state.range(0)))
                    ->set("filter", static_cast<int>(state.range(1))));
    benchmark::DoNotOptimize(size);
  }
  state.counters["output_bytes"] = static_cast<double>(size);
}

// From the base64 text, as the tool executor hands it over (base64 decoding included).
void BM_Picture_Ours_CompactJpeg(benchmark::State& state) {
  const Screenshot& shot = screenshot();
  for (auto _ : state) {
    auto picture = nrv::compact_picture_jpeg(shot.base64);
    if (!picture) {
      state.SkipWithError("no picture");
      return;
    }
    benchmark::DoNotOptimize(picture->base64.data());
  }
  report(state, screenshot().path);
}

void BM_Picture_VipsThumbnail_Png(benchmark::State& state) {
  const Screenshot& shot = screenshot();
  for (auto _ : state) {
    VImage thumb = VImage::thumbnail(shot.path.c_str(), kSide);
    benchmark::DoNotOptimize(save(thumb, ".png", VImage::option()->set("strip", true)));
  }
  report(state, screenshot().path);
}

void BM_Picture_VipsThumbnail_Jpeg(benchmark::State& state) {
  const Screenshot& shot = screenshot();
  for (auto _ : state) {
    VImage thumb = VImage::thumbnail(shot.path.c_str(), kSide);
    VImage rgb = thumb.extract_band(0, VImage::option()->set("n", 3));
    benchmark::DoNotOptimize(save(
        rgb, ".jpg", VImage::option()->set("Q", 72)->set("strip", true)->set("interlace", false)));
  }
  report(state, screenshot().path);
}

#ifdef NRV_HAVE_MAGICK
void magick_fit(benchmark::State& state, const char* format, int quality) {
  const Screenshot& shot = screenshot();
  static std::once_flag once;
  std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
  for (auto _ : state) {
    Magick::Image image;
    image.read(shot.path.string());
    image.filterType(Magick::TriangleFilter);
    image.resize(Magick::Geometry(kSide, kSide));
    if (quality > 0) {
      image.matte(false);
      image.quality(quality);
    }
    Magick::Blob blob;
    image.magick(format);
    image.write(&blob);
    benchmark::DoNotOptimize(blob.length());
  }
  report(state, screenshot().path);
}
void BM_Picture_Magick_Png(benchmark::State& state) { magick_fit(state, "PNG", 0); }
void BM_Picture_Magick_Jpeg(benchmark::State& state) { magick_fit(state, "JPEG", 72); }
BENCHMARK(BM_Picture_Magick_Png)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_Magick_Jpeg)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
#endif

BENCHMARK(BM_Picture_FitBesideDecode)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_DecodeOneThread)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_DecodePngOnly)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_Ours_FitPng)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_Output)
    ->ArgsProduct({{1, 2, 6},
                   {VIPS_FOREIGN_PNG_FILTER_NONE, VIPS_FOREIGN_PNG_FILTER_SUB,
                    VIPS_FOREIGN_PNG_FILTER_UP, VIPS_FOREIGN_PNG_FILTER_ALL}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_VipsThumbnail_Png)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_Ours_CompactJpeg)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Picture_VipsThumbnail_Jpeg)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
