#include "apps/cli/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "apps/core/workdir.h"
#include "atomic_output.h"
#include "codec.h"
#include "image_io.h"

namespace wd::cli {

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string png_uri(const image::Image& img) { return "data:image/png;base64," + base64(png_bytes(img)); }

image::Image cropped(const image::Image& img, const Crop& c) {
    image::Image out(c.size, c.size, img.channels());
    for (std::size_t y = 0; y < c.size; ++y)
        for (std::size_t x = 0; x < c.size; ++x)
            for (int ch = 0; ch < img.channels(); ++ch) out.at(x, y, ch) = img.at(c.x + x, c.y + y, ch);
    return out;
}

// Grey or RGB sample k of pixel (x, y), alpha ignored.
float colour_at(const image::Image& img, std::size_t x, std::size_t y, int k) {
    return img.is_colour() ? img.at(x, y, k) : img.at(x, y, 0);
}

}  // namespace

Crop choose_crop(const image::Plane& luma) {
    Crop c;
    const std::size_t side = std::min(luma.rows, luma.cols);
    if (side == 0) return c;
    c.size = std::min(side, std::clamp<std::size_t>(side / 4, 16, 128));
    c.zoom = std::clamp(static_cast<int>(256 / c.size), 1, 8);
    // Summed gradient magnitudes, so that every candidate square is summed
    // in constant time.
    const std::size_t R = luma.rows, C = luma.cols;
    std::vector<double> sum((R + 1) * (C + 1), 0.0);
    auto at = [&](std::size_t r, std::size_t col) -> double& { return sum[r * (C + 1) + col]; };
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t col = 0; col < C; ++col) {
            const double gx = col + 1 < C ? luma(r, col + 1) - luma(r, col) : 0.0;
            const double gy = r + 1 < R ? luma(r + 1, col) - luma(r, col) : 0.0;
            at(r + 1, col + 1) = std::hypot(gx, gy) + at(r, col + 1) + at(r + 1, col) - at(r, col);
        }
    const std::size_t step = std::max<std::size_t>(c.size / 4, 1);
    double best = -1.0;
    for (std::size_t y = 0; y + c.size <= R; y += step)
        for (std::size_t x = 0; x + c.size <= C; x += step) {
            const double e = at(y + c.size, x + c.size) - at(y, x + c.size) - at(y + c.size, x) + at(y, x);
            if (e > best) {
                best = e;
                c.x = x;
                c.y = y;
            }
        }
    return c;
}

image::Image side_by_side(const std::vector<const image::Image*>& panels, const Crop& crop) {
    if (panels.empty()) throw std::invalid_argument("no panels to put side by side");
    const std::size_t w = panels.front()->width(), h = panels.front()->height();
    const bool colour = std::any_of(panels.begin(), panels.end(), [](const image::Image* p) { return p->is_colour(); });
    const int channels = colour ? 3 : 1;
    constexpr std::size_t gap = 8;
    const std::size_t zoomed = crop.size * static_cast<std::size_t>(crop.zoom);
    const std::size_t column = std::max(w, zoomed);
    image::Image out(gap + panels.size() * (column + gap), gap + h + gap + zoomed + gap, channels);
    for (float& v : out.samples()) v = 48.0f;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const image::Image& p = *panels[i];
        const std::size_t left = gap + i * (column + gap);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                for (int k = 0; k < channels; ++k) out.at(left + x, gap + y, k) = colour_at(p, x, y, k);
        // The crop's outline on the whole image, in yellow (white on grey).
        const float mark[3] = {255.0f, 215.0f, 0.0f};
        auto paint = [&](std::size_t x, std::size_t y) {
            for (int k = 0; k < channels; ++k) out.at(left + x, gap + y, k) = colour ? mark[k] : 255.0f;
        };
        for (std::size_t t = 0; t < crop.size; ++t) {
            paint(crop.x + t, crop.y);
            paint(crop.x + t, crop.y + crop.size - 1);
            paint(crop.x, crop.y + t);
            paint(crop.x + crop.size - 1, crop.y + t);
        }
        const std::size_t top = gap + h + gap;
        for (std::size_t y = 0; y < zoomed; ++y)
            for (std::size_t x = 0; x < zoomed; ++x)
                for (int k = 0; k < channels; ++k)
                    out.at(left + x, top + y, k) = colour_at(p, crop.x + x / static_cast<std::size_t>(crop.zoom),
                                                             crop.y + y / static_cast<std::size_t>(crop.zoom), k);
    }
    return out;
}

std::string histogram_svg(const LevelFit& f) {
    constexpr double width = 300, height = 180, left = 40, right = 8, top = 8, bottom = 28;
    const double pw = width - left - right, ph = height - top - bottom;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"180\" viewBox=\"0 0 300 180\" "
        "role=\"img\" aria-label=\"level " +
        std::to_string(f.level) + " fit\">";
    svg += "<rect x=\"0\" y=\"0\" width=\"300\" height=\"180\" fill=\"#fff\"/>";
    std::vector<double> s;
    for (double v : f.sample)
        if (std::isfinite(v)) s.push_back(v);
    const bool fitted = std::isfinite(f.s1) && std::isfinite(f.x2) && std::isfinite(f.w) && f.s1 > 0 && f.x2 > 0;
    if (s.empty() || !fitted) {
        svg +=
            "<text x=\"150\" y=\"90\" text-anchor=\"middle\" font-size=\"12\">no finite sample or fit at this "
            "level</text></svg>";
        return svg;
    }
    std::sort(s.begin(), s.end());
    const double q = s[std::min(s.size() - 1, static_cast<std::size_t>(0.995 * static_cast<double>(s.size())))];
    const double xmax = std::min(1.0, std::max({q, 4.0 * std::sqrt(f.s1), 1e-6}));
    constexpr int bins = 60;
    const double bw = xmax / bins;
    std::vector<double> density(bins, 0.0);
    for (double v : s) {
        if (v < 0 || v > xmax) continue;
        density[std::min(bins - 1, static_cast<int>(v / bw))] += 1.0;
    }
    for (double& d : density) d /= static_cast<double>(s.size()) * bw;
    auto rayleigh = [](double v, double q2) { return v / q2 * std::exp(-v * v / (2 * q2)); };
    auto noise = [&](double v) { return f.w * rayleigh(v, f.s1); };
    auto edge = [&](double v) { return (1 - f.w) * rayleigh(v, f.x2); };
    constexpr int points = 120;
    double ymax = *std::max_element(density.begin(), density.end());
    for (int i = 0; i <= points; ++i) {
        const double v = xmax * i / points;
        ymax = std::max({ymax, noise(v), edge(v)});
    }
    ymax = ymax > 0 && std::isfinite(ymax) ? ymax * 1.08 : 1.0;
    auto X = [&](double v) { return left + pw * v / xmax; };
    auto Y = [&](double d) { return top + ph * (1 - std::min(d, ymax) / ymax); };
    std::string bars = "<path fill=\"#c8c8c8\" d=\"";
    for (int b = 0; b < bins; ++b) {
        if (density[b] <= 0) continue;
        bars += "M" + number("%.2f", X(b * bw)) + " " + number("%.2f", Y(0)) + "V" + number("%.2f", Y(density[b])) +
                "H" + number("%.2f", X((b + 1) * bw)) + "V" + number("%.2f", Y(0)) + "Z";
    }
    svg += bars + "\"/>";
    auto curve = [&](auto fn, const char* colour, const char* dash) {
        std::string pts;
        for (int i = 0; i <= points; ++i) {
            const double v = xmax * i / points;
            pts += number("%.2f", X(v)) + "," + number("%.2f", Y(fn(v))) + " ";
        }
        return std::string("<polyline fill=\"none\" stroke=\"") + colour + "\" stroke-width=\"1.6\"" + dash +
               " points=\"" + pts + "\"/>";
    };
    svg += curve([&](double v) { return noise(v) + edge(v); }, "#555", " stroke-dasharray=\"3 3\"");
    svg += curve(noise, "#1f5fbf", "");
    svg += curve(edge, "#c0392b", "");
    // Axes: magnitude (normalised by the level's largest) and density.
    svg += "<path fill=\"none\" stroke=\"#000\" d=\"M" + number("%.1f", left) + " " + number("%.1f", top) + "V" +
           number("%.1f", top + ph) + "H" + number("%.1f", left + pw) + "\"/>";
    svg += "<g font-size=\"10\" font-family=\"sans-serif\">";
    svg += "<text x=\"" + number("%.1f", left) + "\" y=\"" + number("%.1f", top + ph + 12) +
           "\" text-anchor=\"middle\">0</text>";
    svg += "<text x=\"" + number("%.1f", left + pw) + "\" y=\"" + number("%.1f", top + ph + 12) +
           "\" text-anchor=\"end\">" + number("%.3g", xmax) + "</text>";
    svg += "<text x=\"" + number("%.1f", left + pw / 2) + "\" y=\"" + number("%.1f", height - 4) +
           "\" text-anchor=\"middle\">magnitude / level maximum</text>";
    svg += "<text x=\"" + number("%.1f", left - 4) + "\" y=\"" + number("%.1f", top + 8) + "\" text-anchor=\"end\">" +
           number(ymax >= 100 ? "%.0f" : "%.3g", ymax) + "</text>";
    svg += "<text x=\"" + number("%.1f", left + pw - 4) + "\" y=\"" + number("%.1f", top + 12) +
           "\" text-anchor=\"end\" fill=\"#1f5fbf\">noise</text>";
    svg += "<text x=\"" + number("%.1f", left + pw - 4) + "\" y=\"" + number("%.1f", top + 24) +
           "\" text-anchor=\"end\" fill=\"#c0392b\">edge</text>";
    svg += "<text x=\"" + number("%.1f", left + pw - 4) + "\" y=\"" + number("%.1f", top + 36) +
           "\" text-anchor=\"end\" fill=\"#555\">mixture</text>";
    svg += "</g></svg>";
    return svg;
}

std::string report_section(const ImageReport& r) {
    const image::Image& in = *r.input;
    std::vector<const image::Image*> panels{r.input, r.result};
    std::vector<std::string> captions{"input", "result"};
    if (r.reference) {
        panels.push_back(r.reference);
        captions.emplace_back("reference");
    }
    const Crop crop = choose_crop(image::luma_plane(*r.result));
    std::string h = "<section class=\"image\">\n<h2>" + escaped(r.name) + "</h2>\n";
    h += "<p class=\"facts\">" + std::to_string(in.width()) + " &times; " + std::to_string(in.height()) + " pixels, " +
         (in.is_colour() ? "colour" : "grey") + ", " + std::string(image::to_string(in.source())) + "; " +
         std::to_string(r.levels) + (r.levels == 1 ? " level" : " levels") + "; noise estimate &sigma; &asymp; " +
         number("%.2f", r.noise_sigma) + " grey levels; result in " + escaped(r.output) + "</p>\n";
    if (r.has_quality) {
        auto ssim = [](double v) { return std::isnan(v) ? std::string("n/a") : number("%.4f", v); };
        h += "<table class=\"quality\"><tr><th></th><th>PSNR</th><th>SSIM</th></tr>\n<tr><td>input</td><td>" +
             number("%.2f dB", r.psnr_in) + "</td><td>" + ssim(r.ssim_in) + "</td></tr>\n<tr><td>result</td><td>" +
             number("%.2f dB", r.psnr_out) + "</td><td>" + ssim(r.ssim_out) + "</td></tr></table>\n";
    }
    const double fx = 100.0 * static_cast<double>(crop.x) / static_cast<double>(in.width());
    const double fy = 100.0 * static_cast<double>(crop.y) / static_cast<double>(in.height());
    const double fw = 100.0 * static_cast<double>(crop.size) / static_cast<double>(in.width());
    const double fh = 100.0 * static_cast<double>(crop.size) / static_cast<double>(in.height());
    const std::string zoomed = std::to_string(crop.size * static_cast<std::size_t>(crop.zoom));
    h += "<div class=\"panels\">\n";
    for (std::size_t i = 0; i < panels.size(); ++i) {
        h += "<figure><div class=\"whole\"><img src=\"" + png_uri(*panels[i]) + "\" alt=\"" + captions[i] +
             "\"><div class=\"mark\" style=\"left:" + number("%.3f", fx) + "%;top:" + number("%.3f", fy) +
             "%;width:" + number("%.3f", fw) + "%;height:" + number("%.3f", fh) + "%\"></div></div>";
        h += "<img class=\"zoom\" src=\"" + png_uri(cropped(*panels[i], crop)) + "\" width=\"" + zoomed +
             "\" height=\"" + zoomed + "\" alt=\"" + captions[i] + ", enlarged\">";
        h += "<figcaption>" + captions[i] + "</figcaption></figure>\n";
    }
    h += "</div>\n";
    h += "<p class=\"note\">Enlarged " + std::to_string(crop.zoom) + "&times;: the " + std::to_string(crop.size) +
         "-pixel square at (" + std::to_string(crop.x) + ", " + std::to_string(crop.y) + ").</p>\n";
    static const char* const channel_names[] = {"red", "green", "blue"};
    for (std::size_t c = 0; c < r.fits.size(); ++c) {
        if (r.fits[c].empty()) continue;
        h += "<h3>Fits by level";
        if (r.fits.size() > 1) h += std::string(", ") + (c < 3 ? channel_names[c] : "channel") + " channel";
        h += "</h3>\n<div class=\"fits\">\n";
        for (const LevelFit& f : r.fits[c]) {
            h += "<figure>" + histogram_svg(f) + "<figcaption>level " + std::to_string(f.level) +
                 ": noise s1 = " + number("%.3g", f.s1) + ", edge x2 = " + number("%.3g", f.x2) + ", noise weight " +
                 number("%.3f", f.w) + ", " + std::to_string(f.sample.size()) + " samples</figcaption></figure>\n";
        }
        h += "</div>\n";
    }
    h += "</section>\n";
    return h;
}

std::string failed_section(const std::string& name, const std::string& error) {
    return "<section class=\"image failed\">\n<h2>" + escaped(name) +
           "</h2>\n<p class=\"error\">failed: " + escaped(error) + "</p>\n</section>\n";
}

std::string stack_section(const StackReport& r) {
    bool quality = false;
    for (const StackReport::Page& p : r.pages) quality = quality || p.has_quality;
    std::string h = "<section class=\"stack" + std::string(r.ok ? "" : " failed") + "\">\n<h2>" + escaped(r.name) +
                    ": a stack of " + std::to_string(r.pages.size()) + " pages</h2>\n";
    h += r.ok ? "<p>Result in " + escaped(r.output) +
                    "; every page denoised on its own (its noise estimated on its "
                    "own). The first, the middle and the last page are shown below.</p>\n"
              : "<p class=\"error\">failed: " + escaped(r.error) + "</p>\n";
    h += "<table class=\"pages\">\n<tr><th>page</th><th>levels</th><th>noise</th>";
    if (quality) h += "<th>PSNR in</th><th>SSIM in</th><th>PSNR out</th><th>SSIM out</th>";
    h += "<th>seconds</th></tr>\n";
    for (std::size_t k = 0; k < r.pages.size(); ++k) {
        const StackReport::Page& p = r.pages[k];
        h += "<tr><td>" + std::to_string(k + 1) + "</td>";
        if (!p.ok) {
            h += "<td colspan=\"" + std::to_string(quality ? 7 : 3) + "\" class=\"error\">" +
                 escaped(p.error.empty() ? "not run" : p.error) + "</td></tr>\n";
            continue;
        }
        std::string noise = p.noise_model;
        if (p.noise_sigma >= 0.0) noise += (noise.empty() ? "sigma " : "; sigma ") + number("%.2f", p.noise_sigma);
        h += "<td>" + std::to_string(p.levels) + "</td><td>" + escaped(noise) + "</td>";
        if (quality)
            h += p.has_quality
                     ? "<td>" + number("%.2f", p.psnr_in) + "</td><td>" + number("%.4f", p.ssim_in) + "</td><td>" +
                           number("%.2f", p.psnr_out) + "</td><td>" + number("%.4f", p.ssim_out) + "</td>"
                     : "<td></td><td></td><td></td><td></td>";
        h += "<td>" + number("%.2f", p.seconds) + "</td></tr>\n";
    }
    return h + "</table>\n</section>\n";
}

namespace {

const char* const page_head = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>wavedenoise report</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
section.image { border-top: 1px solid #bbb; padding: 0.5em 0 1em; }
.facts, .note { color: #444; font-size: 0.92em; }
.error { color: #a00; }
table.quality { border-collapse: collapse; margin: 0.5em 0; }
table.quality td, table.quality th { padding: 0.15em 0.8em; text-align: right; border-bottom: 1px solid #ddd; }
.panels, .fits { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; }
figure { margin: 0; }
figcaption { font-size: 0.9em; color: #333; margin-top: 0.2em; max-width: 300px; }
.whole { position: relative; display: inline-block; line-height: 0; }
.whole img { max-width: min(30vw, 512px); height: auto; }
.mark { position: absolute; outline: 2px solid #ffd700; box-sizing: border-box; }
img.zoom { display: block; margin-top: 6px; image-rendering: pixelated; }
</style>
</head>
<body>
<h1>wavedenoise report</h1>
)";

// Says on the page (and to a program reading it) whether every image decoded.
const char* const page_tail = R"(<p id="images"></p>
<script>
window.addEventListener("load", function () {
  var all = document.images, good = 0;
  for (var i = 0; i < all.length; ++i) if (all[i].complete && all[i].naturalWidth > 0) ++good;
  document.documentElement.setAttribute("data-images", all.length);
  document.documentElement.setAttribute("data-images-shown", good);
  if (good < all.length) document.getElementById("images").textContent = (all.length - good) + " of " + all.length + " images could not be shown.";
});
</script>
</body>
</html>
)";

}  // namespace

ReportParts::ReportParts(std::size_t images)
    : folder_(core::temp_root(), std::string(core::private_prefix) + "report-"), images_(images) {}

ReportParts::~ReportParts() = default;

std::filesystem::path ReportParts::part(std::size_t i) const { return folder_.path() / (std::to_string(i) + ".html"); }

void ReportParts::write(std::size_t i, std::string_view html) const { write_text_file(part(i), html); }

void ReportParts::write_page(const std::filesystem::path& target) const {
    image::detail::AtomicOutput out(target);
    std::FILE* fp = out.stream();
    auto put = [&](std::string_view text) {
        if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size())
            throw image::ImageError(
                image::ImageError::Kind::unwritable, target,
                "cannot write " + image::detail::quoted(target) + " (" + image::detail::errno_text(errno) + ")");
    };
    put(page_head);
    std::vector<char> buf(1 << 16);
    for (std::size_t i = 0; i < images_; ++i) {
        std::FILE* in = std::fopen(part(i).c_str(), "rb");
        if (!in) continue;
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(in, std::fclose);
        for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) put({buf.data(), n});
    }
    put(page_tail);
    out.commit();
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    image::detail::AtomicOutput out(path);
    std::FILE* fp = out.stream();
    if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size())
        throw image::ImageError(
            image::ImageError::Kind::unwritable, path,
            "cannot write " + image::detail::quoted(path) + " (" + image::detail::errno_text(errno) + ")");
    out.commit();
}

std::string png_bytes(const image::Image& img) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* fp = ::open_memstream(&data, &size);
    if (!fp) throw std::runtime_error("out of memory encoding a PNG image");
    struct Close {
        std::FILE*& fp;
        char*& data;
        ~Close() {
            if (fp) std::fclose(fp);
            std::free(data);
        }
    } close{fp, data};
    image::detail::write_png(fp, "(report image)", img, image::SampleType::uint8);
    std::fclose(fp);
    fp = nullptr;
    return std::string(data, size);
}

std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace wd::cli
