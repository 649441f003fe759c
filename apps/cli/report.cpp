/*
 * Turns the images and figures of a run into one HTML page that carries its pictures, styles and
 * script inside itself. The section functions each return a fragment of HTML; ReportParts keeps
 * fragments as numbered files, and write_page joins them between page_head and page_tail, after a
 * top text such as the one page_top builds. An image's zero-based index ties the pieces together:
 * it names the part file and, plus one, makes the id that the summary's links point to. Parts have
 * to be written before write_page runs, since a part it cannot open is left out of the page.
 */
#include "apps/cli/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "apps/cli/progress.h"
#include "apps/core/workdir.h"
#include "atomic_output.h"
#include "codec.h"
#include "image_io.h"

namespace wd::cli {

namespace {

// Works character by character in one pass, so the ampersands it writes are not escaped again. The
// apostrophe is left as it is: an attribute that takes this text must stand in double quotes, as
// those here do. Bytes of UTF-8 text pass through unchanged, which fits the charset page_head
// declares.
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

// The format must take exactly one double. Text beyond 63 characters is cut by snprintf, not
// written past the buffer.
std::string number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Puts the picture into the page itself, so the report needs no image files beside it.
std::string png_uri(const image::Image& img) { return "data:image/png;base64," + base64(png_bytes(img)); }

// The square must lie wholly inside the image, as choose_crop ensures for the plane it was given.
// All channels are copied, an alpha channel too.
image::Image cropped(const image::Image& img, const Crop& c) {
    image::Image out(c.size, c.size, img.channels());
    for (std::size_t y = 0; y < c.size; ++y)
        for (std::size_t x = 0; x < c.size; ++x)
            for (int ch = 0; ch < img.channels(); ++ch) out.at(x, y, ch) = img.at(c.x + x, c.y + y, ch);
    return out;
}

// Grey or RGB sample k of pixel (x, y), alpha ignored.
float colour_at(const image::Image& img, std::size_t x, std::size_t y, int k) {
    // A grey image gives the same sample for every k, so it can be painted onto a colour canvas as
    // equal red, green and blue.
    return img.is_colour() ? img.at(x, y, k) : img.at(x, y, 0);
}

// The smallest step of 1, 2 or 5 times a power of ten that marks 0..top
// with at most `count` steps.
double nice_step(double top, int count) {
    // Zero, negative, NaN or infinite tops have no usable logarithm; a step of 1 keeps the
    // callers' tick loops finite.
    if (!(top > 0) || !std::isfinite(top)) return 1.0;
    const double p = std::pow(10.0, std::floor(std::log10(top / count)));
    // For top 0.9 and count 5 the raw step is 0.18, so p is 0.1: a step of 0.1 would need 9 steps,
    // 0.2 needs 4.5 and is taken. The factor 10 covers raw steps above 5 p.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (top / (m * p) <= count) return m * p;
    return 10.0 * p;
}

// Short times keep two decimals, as 3.456 gives "3.46 s"; from 10 seconds on the wording is
// duration_text's.
std::string html_time(double seconds) {
    char buf[32];
    if (seconds < 10) std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    else return duration_text(seconds);
    return buf;
}

}  // namespace

// Shows a minus b in luma as a grey image where 128 stands for no difference, lighter means a is
// brighter and darker means b is. The gain chosen is handed back so that the caller can print it
// beside the picture. Throws invalid_argument when the two planes differ in size.
image::Image difference_image(const image::Image& a, const image::Image& b, int& gain) {
    const image::Plane la = image::luma_plane(a), lb = image::luma_plane(b);
    if (la.rows != lb.rows || la.cols != lb.cols) throw std::invalid_argument("images to subtract differ in size");
    std::vector<double> d(la.data.size());  // as the planes hold them, column by column
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = la.data[i] - lb.data[i];
    // A copy, because nth_element reorders what it works on, while d must keep its pixel order for
    // the output.
    std::vector<double> mags(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) mags[i] = std::abs(d[i]);
    double q = 0.0;
    if (!mags.empty()) {
        // The position of the 99th percentile, rounded down: with 200 pixels it is 0.99 * 199 =
        // 197. Taking this rather than the maximum keeps a few stray pixels from holding the gain
        // down.
        const auto at = mags.begin() + static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(mags.size() - 1));
        std::nth_element(mags.begin(), at, mags.end());
        q = *at;
    }
    // Takes the largest gain that keeps q within the 127 levels on either side of grey. With q =
    // 20 the products are 40, 80 and 160, so the gain is 4 and a difference of -10 is drawn as 128
    // - 40 = 88. If even doubling is too much the gain stays 1; the pixels above q that then
    // overflow are clamped.
    gain = 1;
    for (int g : {2, 4, 8})
        if (g * q <= 127.0) gain = g;
    image::Image out(a.width(), a.height(), 1);
    // The planes run down the columns, so pixel (x, y) is element y + x * rows of d.
    for (std::size_t y = 0; y < la.rows; ++y)
        for (std::size_t x = 0; x < la.cols; ++x)
            out.at(x, y, 0) = static_cast<float>(std::clamp(std::round(128.0 + gain * d[y + x * la.rows]), 0.0, 255.0));
    return out;
}

// Returns why a level's fit is of no use for telling noise from edges, or an empty string when
// none of the tests finds a reason. The tests run from the most basic to the finer ones, and the
// first that applies gives the text. report_section puts the text into the page without escaping
// it, so wording added here must not contain markup characters.
std::string fit_problem(const LevelFit& f) {
    const bool fitted = std::isfinite(f.s1) && std::isfinite(f.x2) && std::isfinite(f.w) && f.s1 > 0 && f.x2 > 0;
    if (!fitted)
        return "there is no fit at this level (its sample has no finite values), so it does not separate noise from "
               "edges";
    // The ratio is safe to form only because the test above has made sure that s1 is finite and
    // positive. With s1 = 0.01 and x2 = 0.02 the ratio is 2.0, under the limit of 3, and the fit
    // is reported.
    if (f.x2 < 3.0 * f.s1)
        return "the edge law (x2 = " + number("%.3g", f.x2) + ") is only " + number("%.1f", f.x2 / f.s1) +
               " times the noise law (s1 = " + number("%.3g", f.s1) +
               "; where edges stand out from the noise it is ten times or more), so this fit does not separate "
               "noise from edges: the mask shrinks both nearly alike at this level";
    // The laws are far enough apart here, but a weight this close to 1 leaves the edge law almost
    // no part of the sample; the next test is its mirror image near 0.
    if (f.w >= 0.99)
        return "the fit puts nearly all of the sample in the noise law (weight " + number("%.3f", f.w) +
               "), so it does not separate noise from edges: edges at this level are shrunk as noise";
    if (f.w <= 0.01)
        return "the fit puts nearly all of the sample in the edge law (noise weight " + number("%.3f", f.w) +
               "), so it does not separate noise from edges: noise at this level is kept as edges";
    return {};
}

// Sums up the poor fits of all calls in one phrase, or returns an empty string if there are none.
// A level that is poor in several channels is named once.
std::string fit_remarks(const std::vector<std::vector<LevelFit>>& fits) {
    std::vector<int> levels;
    for (const auto& call : fits)
        for (const LevelFit& f : call)
            if (!fit_problem(f).empty() && std::find(levels.begin(), levels.end(), f.level) == levels.end())
                levels.push_back(f.level);
    if (levels.empty()) return {};
    // Levels are collected channel by channel, so level 3 of one channel may come before level 1
    // of the next; sorting restores their order for the text.
    std::sort(levels.begin(), levels.end());
    std::string list;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Puts "and" before the last level and commas before the others: 1, 2, 3 becomes "1, 2 and
        // 3".
        if (i > 0) list += i + 1 == levels.size() ? " and " : ", ";
        list += std::to_string(levels[i]);
    }
    return levels.size() == 1 ? "the fit of level " + list + " does not separate noise from edges"
                              : "the fits of levels " + list + " do not separate noise from edges";
}

// Finds the square with the most detail, measured as the sum of gradient magnitudes inside it, and
// the zoom to show it at. An empty plane returns the Crop as it was default-constructed.
Crop choose_crop(const image::Plane& luma) {
    Crop c;
    const std::size_t side = std::min(luma.rows, luma.cols);
    if (side == 0) return c;
    // A quarter of the shorter side, held to 16..128 and never more than the side itself. A side
    // of 512 gives 128 pixels at zoom 2; a side of 100 gives 25 pixels, where 256 / 25 = 10 is cut
    // to zoom 8; a side of 10 gives the whole 10.
    c.size = std::min(side, std::clamp<std::size_t>(side / 4, 16, 128));
    c.zoom = std::clamp(static_cast<int>(256 / c.size), 1, 8);
    // Summed gradient magnitudes, so that every candidate square is summed
    // in constant time.
    const std::size_t R = luma.rows, C = luma.cols;
    // Entry (r, col) holds the sum over all pixels above row r and left of column col. The extra
    // first row and column stay zero, so squares touching the top or left edge need no special
    // case.
    std::vector<double> sum((R + 1) * (C + 1), 0.0);
    auto at = [&](std::size_t r, std::size_t col) -> double& { return sum[r * (C + 1) + col]; };
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t col = 0; col < C; ++col) {
            // Forward differences: the last column has no right neighbour and the last row none
            // below, so the component there counts as 0.
            const double gx = col + 1 < C ? luma(r, col + 1) - luma(r, col) : 0.0;
            const double gy = r + 1 < R ? luma(r + 1, col) - luma(r, col) : 0.0;
            // The sums above and to the left both contain the block up to (r, col), which is
            // therefore taken off once. Both loops must run upwards, as each entry builds on
            // earlier ones.
            at(r + 1, col + 1) = std::hypot(gx, gy) + at(r, col + 1) + at(r + 1, col) - at(r, col);
        }
    // Candidates lie a quarter of their size apart, so neighbours overlap by three quarters. The
    // lower bound of 1 keeps the loops moving when the square is under 4 pixels.
    const std::size_t step = std::max<std::size_t>(c.size / 4, 1);
    // Starts below any possible sum, so a flat image, where each sum is 0, still picks the square
    // at (0, 0). The strict comparison below keeps the first of equal candidates.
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

// Draws the images in a row with the same crop enlarged beneath each. Size is taken from the first
// panel, so the others must be as large and the crop must fit inside. The pointers are only read
// during the call. An empty list throws invalid_argument.
image::Image side_by_side(const std::vector<const image::Image*>& panels, const Crop& crop) {
    if (panels.empty()) throw std::invalid_argument("no panels to put side by side");
    const std::size_t w = panels.front()->width(), h = panels.front()->height();
    // One colour panel makes the whole canvas RGB; grey panels are then repeated over the three
    // channels by colour_at.
    const bool colour = std::any_of(panels.begin(), panels.end(), [](const image::Image* p) { return p->is_colour(); });
    const int channels = colour ? 3 : 1;
    constexpr std::size_t gap = 8;
    const std::size_t zoomed = crop.size * static_cast<std::size_t>(crop.zoom);
    // A column is as wide as the wider of image and enlargement. Three panels of 512 by 512 with a
    // 128-pixel crop at zoom 2 give a width of 8 + 3 * (512 + 8) = 1568 and a height of 8 + 512 +
    // 8 + 256 + 8 = 792.
    const std::size_t column = std::max(w, zoomed);
    image::Image out(gap + panels.size() * (column + gap), gap + h + gap + zoomed + gap, channels);
    // Fills the canvas with dark grey first, which is what remains visible in the gaps and beside
    // a narrower image or enlargement.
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
        // Draws all four sides in one pass, on the pixels just inside the crop. The whole image
        // has to be on the canvas already, or copying it would cover the outline.
        for (std::size_t t = 0; t < crop.size; ++t) {
            paint(crop.x + t, crop.y);
            paint(crop.x + t, crop.y + crop.size - 1);
            paint(crop.x, crop.y + t);
            paint(crop.x + crop.size - 1, crop.y + t);
        }
        const std::size_t top = gap + h + gap;
        // Integer division repeats each source pixel zoom times in both directions: at zoom 2, x =
        // 4 and x = 5 both read column crop.x + 2. The samples come from the panel, not the
        // canvas, so the outline does not show up in the enlargement.
        for (std::size_t y = 0; y < zoomed; ++y)
            for (std::size_t x = 0; x < zoomed; ++x)
                for (int k = 0; k < channels; ++k)
                    out.at(left + x, top + y, k) = colour_at(p, crop.x + x / static_cast<std::size_t>(crop.zoom),
                                                             crop.y + y / static_cast<std::size_t>(crop.zoom), k);
    }
    return out;
}

// Draws a level's sample as a histogram with the fitted noise law, edge law and their mixture over
// it. The plot area is 244 by 142 units inside the margins; every position goes through X and Y
// below, which map magnitude and density to it.
std::string histogram_svg(const LevelFit& f) {
    constexpr double width = 300, height = 180, left = 48, right = 8, top = 8, bottom = 30;
    const double pw = width - left - right, ph = height - top - bottom;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"180\" viewBox=\"0 0 300 180\" "
        "role=\"img\" aria-label=\"level " +
        std::to_string(f.level) + " fit\">";
    svg += "<rect x=\"0\" y=\"0\" width=\"300\" height=\"180\" fill=\"#fff\"/>";
    std::vector<double> s;
    for (double v : f.sample)
        if (std::isfinite(v)) s.push_back(v);
    // The same condition as in fit_problem: the curves divide by s1 and x2, and NaN would spoil
    // every coordinate. A level that fails it still gets a picture of the usual size, with a
    // message in place of the plot.
    const bool fitted = std::isfinite(f.s1) && std::isfinite(f.x2) && std::isfinite(f.w) && f.s1 > 0 && f.x2 > 0;
    if (s.empty() || !fitted) {
        svg +=
            "<text x=\"150\" y=\"90\" text-anchor=\"middle\" font-size=\"12\">no finite sample or fit at this "
            "level</text></svg>";
        return svg;
    }
    std::sort(s.begin(), s.end());
    // The 99.5th percentile of the sorted sample, so that a thin tail of large magnitudes does not
    // squeeze the rest against the axis.
    const double q = s[std::min(s.size() - 1, static_cast<std::size_t>(0.995 * static_cast<double>(s.size())))];
    // The axis also reaches at least 4 sqrt(s1), where the noise law has all but died out: s1 =
    // 0.0025 asks for 0.2. The floor of 1e-6 keeps the bin width above zero for a sample of zeros,
    // and 1 is the ceiling for magnitudes normalised by the level's largest.
    const double xmax = std::min(1.0, std::max({q, 4.0 * std::sqrt(f.s1), 1e-6}));
    constexpr int bins = 60;
    const double bw = xmax / bins;
    std::vector<double> density(bins, 0.0);
    for (double v : s) {
        if (v < 0 || v > xmax) continue;
        // A value equal to xmax would give bin 60, one past the end, and is counted in the last
        // bin.
        density[std::min(bins - 1, static_cast<int>(v / bw))] += 1.0;
    }
    // Turns counts into densities, so that bars and curves share one scale: 30 of 1000 values in a
    // bin 0.01 wide give 30 / (1000 * 0.01) = 3. The divisor is the whole finite sample, including
    // values beyond xmax, because the fitted laws describe that too.
    for (double& d : density) d /= static_cast<double>(s.size()) * bw;
    auto rayleigh = [](double v, double q2) { return v / q2 * std::exp(-v * v / (2 * q2)); };
    // Each law is scaled by its share of the mixture, so that the two curves add up to the dashed
    // one.
    auto noise = [&](double v) { return f.w * rayleigh(v, f.s1); };
    auto edge = [&](double v) { return (1 - f.w) * rayleigh(v, f.x2); };
    constexpr int points = 120;
    // The top of the scale comes from the bars and both weighted laws, the laws being tried at the
    // same 121 points that curve draws.
    double ymax = *std::max_element(density.begin(), density.end());
    for (int i = 0; i <= points; ++i) {
        const double v = xmax * i / points;
        ymax = std::max({ymax, noise(v), edge(v)});
    }
    // Leaves 8 % of room above the highest value; the fallback of 1 keeps Y from dividing by zero
    // or by an infinite top.
    ymax = ymax > 0 && std::isfinite(ymax) ? ymax * 1.08 : 1.0;
    auto X = [&](double v) { return left + pw * v / xmax; };
    // SVG counts y downwards, so density 0 lies at the bottom, y = 150, and ymax at y = 8. The sum
    // of the two laws was not looked at for ymax; the min holds it at the upper edge should it go
    // beyond.
    auto Y = [&](double d) { return top + ph * (1 - std::min(d, ymax) / ymax); };
    std::string bars = "<path fill=\"#c8c8c8\" d=\"";
    for (int b = 0; b < bins; ++b) {
        if (density[b] <= 0) continue;
        bars += "M" + number("%.2f", X(b * bw)) + " " + number("%.2f", Y(0)) + "V" + number("%.2f", Y(density[b])) +
                "H" + number("%.2f", X((b + 1) * bw)) + "V" + number("%.2f", Y(0)) + "Z";
    }
    svg += bars + "\"/>";
    // The dash argument is a ready-made attribute with its leading space, or empty for a solid
    // line.
    auto curve = [&](auto fn, const char* colour, const char* dash) {
        std::string pts;
        for (int i = 0; i <= points; ++i) {
            const double v = xmax * i / points;
            pts += number("%.2f", X(v)) + "," + number("%.2f", Y(fn(v))) + " ";
        }
        return std::string("<polyline fill=\"none\" stroke=\"") + colour + "\" stroke-width=\"1.6\"" + dash +
               " points=\"" + pts + "\"/>";
    };
    // SVG paints in document order: the mixture goes in first so that the solid curves stay
    // visible where they meet it.
    svg += curve([&](double v) { return noise(v) + edge(v); }, "#555", " stroke-dasharray=\"3 3\"");
    svg += curve(noise, "#1f5fbf", "");
    svg += curve(edge, "#c0392b", "");
    // Axes: magnitude (normalised by the level's largest) and density, with
    // ticks at round values.
    svg += "<path fill=\"none\" stroke=\"#000\" d=\"M" + number("%.1f", left) + " " + number("%.1f", top) + "V" +
           number("%.1f", top + ph) + "H" + number("%.1f", left + pw) + "\"/>";
    svg += "<g font-size=\"10\" font-family=\"sans-serif\">";
    const double ystep = nice_step(ymax, 5), xstep = nice_step(xmax, 5);
    std::string ticks;
    // The small tolerance saves a last tick that rounding would push over the end: with xmax = 0.6
    // the step is 0.2, and 3 * 0.2 comes out slightly above 0.6 in doubles.
    for (int k = 0; k * ystep <= ymax * (1 + 1e-9); ++k) {
        const double y = Y(k * ystep);
        ticks += "M" + number("%.1f", left - 4) + " " + number("%.2f", y) + "H" + number("%.1f", left);
        // The 3.5 units move the baseline down, so that the digits sit about level with their
        // tick.
        svg += "<text class=\"ytick\" x=\"" + number("%.1f", left - 6) + "\" y=\"" + number("%.2f", y + 3.5) +
               "\" text-anchor=\"end\">" + number("%g", k * ystep) + "</text>";
    }
    for (int k = 0; k * xstep <= xmax * (1 + 1e-9); ++k) {
        const double x = X(k * xstep);
        ticks += "M" + number("%.2f", x) + " " + number("%.1f", top + ph) + "V" + number("%.1f", top + ph + 4);
        svg += "<text class=\"xtick\" x=\"" + number("%.2f", x) + "\" y=\"" + number("%.1f", top + ph + 13) +
               "\" text-anchor=\"middle\">" + number("%g", k * xstep) + "</text>";
    }
    svg += "<path fill=\"none\" stroke=\"#000\" d=\"" + ticks + "\"/>";
    svg += "<text x=\"" + number("%.1f", left + pw / 2) + "\" y=\"" + number("%.1f", height - 3) +
           "\" text-anchor=\"middle\">magnitude / level maximum</text>";
    svg += "<text x=\"11\" y=\"" + number("%.1f", top + ph / 2) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 11 " + number("%.1f", top + ph / 2) + ")\">density</text>";
    svg += "<text x=\"" + number("%.1f", left + pw - 4) + "\" y=\"" + number("%.1f", top + 12) +
           "\" text-anchor=\"end\" fill=\"#1f5fbf\">noise</text>";
    svg += "<text x=\"" + number("%.1f", left + pw - 4) + "\" y=\"" + number("%.1f", top + 24) +
           "\" text-anchor=\"end\" fill=\"#c0392b\">edge</text>";
    svg += "<text x=\"" + number("%.1f", left + pw - 4) + "\" y=\"" + number("%.1f", top + 36) +
           "\" text-anchor=\"end\" fill=\"#555\">mixture</text>";
    svg += "</g></svg>";
    return svg;
}

// Builds the section of one image: facts, quality figures, notes on poor fits, the panels with
// their enlargements, and the fits. Input and result must be set and equal in size, and so must
// the reference if there is one, or difference_image throws. on_progress may be empty; when set,
// it gets the range of the work that the next step will cover, before that step starts.
std::string report_section(const ImageReport& r) {
    const image::Image& in = *r.input;
    // The panels: the images, then the differences, each labelled.
    struct Panel {
        const image::Image* image;
        std::string label, note;
    };
    // About 45 % of the time goes to the differences and the crop, in
    // equal parts, the rest to encoding the images.
    constexpr double prepared = 0.45;
    // One part for each difference and one for the crop. With a reference the steps run 0 to 0.15,
    // 0.15 to 0.30 and 0.30 to 0.45; without one they run 0 to 0.225 and 0.225 to 0.45.
    const double parts = r.reference ? 3.0 : 2.0;
    if (r.on_progress) r.on_progress(0.0, prepared / parts);
    int gain_in = 1, gain_ref = 1;
    const image::Image diff_in = difference_image(*r.result, *r.input, gain_in);
    // Declared outside the if because a panel below keeps a pointer to it until the page fragment
    // is done.
    image::Image diff_ref;
    if (r.reference) {
        if (r.on_progress) r.on_progress(prepared / parts, 2 * prepared / parts);
        diff_ref = difference_image(*r.result, *r.reference, gain_ref);
    }
    if (r.on_progress) r.on_progress(prepared * (parts - 1) / parts, prepared);
    // The panels point to images owned elsewhere, by the caller or by this function. Labels and
    // notes are already HTML, with entities such as &minus;, and go into the page without
    // escaping.
    std::vector<Panel> panels{{r.input, "input", ""}, {r.result, "result", ""}};
    if (r.reference) panels.push_back({r.reference, "reference", ""});
    auto gain_note = [](int gain) {
        return "mid-grey is 0; " + std::string(gain == 1 ? "one grey level a level" : "&times;" + std::to_string(gain));
    };
    panels.push_back({&diff_in, "result &minus; input", gain_note(gain_in)});
    if (r.reference) panels.push_back({&diff_ref, "result &minus; reference", gain_note(gain_ref)});

    // Chosen once, on the result, and used for each panel, so that the enlargements show the same
    // pixels and can be compared.
    const Crop crop = choose_crop(image::luma_plane(*r.result));
    // Must match the links page_top writes, which count from 1 as well. An id may occur only once
    // in a page, so a section that is not anchored goes without.
    const std::string id = std::to_string(r.index + 1);
    std::string h = "<section class=\"image\"" + (r.anchored ? " id=\"image-" + id + "\"" : std::string()) + ">\n<h2>" +
                    escaped(r.name) + "</h2>\n";
    // A noise_sigma below zero means that there is no estimate, and the phrase is left out.
    h += "<p class=\"facts\">" + std::to_string(in.width()) + " &times; " + std::to_string(in.height()) + " pixels, " +
         (in.is_colour() ? "colour" : "grey") + ", " + std::string(image::to_string(in.source())) + "; " +
         std::to_string(r.levels) + (r.levels == 1 ? " level" : " levels") +
         (r.noise_sigma >= 0.0 ? "; noise estimate &sigma; &asymp; " + number("%.2f", r.noise_sigma) + " grey levels"
                               : std::string()) +
         "; result in " + escaped(r.output) + "</p>\n";
    if (!r.noise_model.empty()) h += "<p class=\"facts\">noise model " + escaped(r.noise_model) + "</p>\n";
    if (r.has_quality) {
        auto ssim = [](double v) { return std::isnan(v) ? std::string("n/a") : number("%.4f", v); };
        h += "<table class=\"quality\"><tr><th></th><th>PSNR</th><th>SSIM</th></tr>\n<tr><td>input</td><td>" +
             number("%.2f dB", r.psnr_in) + "</td><td>" + ssim(r.ssim_in) + "</td></tr>\n<tr><td>result</td><td>" +
             number("%.2f dB", r.psnr_out) + "</td><td>" + ssim(r.ssim_out) + "</td></tr></table>\n";
    }
    // A fit that does not tell noise from edges is why a result is poor:
    // said first, in plain words.
    static const char* const channel_names[] = {"red", "green", "blue"};
    // Names the channel only when there are fits of more than one call; their order is taken as
    // red, green, blue, and anything after the third is called "other".
    auto channel = [&](std::size_t c) {
        return r.fits.size() > 1 ? std::string(c < 3 ? channel_names[c] : "other") + " channel, " : std::string();
    };
    for (std::size_t c = 0; c < r.fits.size(); ++c)
        for (const LevelFit& f : r.fits[c])
            if (const std::string why = fit_problem(f); !why.empty())
                h += "<p class=\"fitnote\">" + channel(c) + "level " + std::to_string(f.level) + ": " + why + ".</p>\n";

    // The outline's place is given in percent of the image, so it stays right when the browser
    // shrinks the picture: a crop starting at 128 of 512 pixels sits at 25 % whatever the size on
    // screen.
    const double fx = 100.0 * static_cast<double>(crop.x) / static_cast<double>(in.width());
    const double fy = 100.0 * static_cast<double>(crop.y) / static_cast<double>(in.height());
    const double fw = 100.0 * static_cast<double>(crop.size) / static_cast<double>(in.width());
    const double fh = 100.0 * static_cast<double>(crop.size) / static_cast<double>(in.height());
    const std::string zoomed = std::to_string(crop.size * static_cast<std::size_t>(crop.zoom));
    h += "<div class=\"view\"><label><input type=\"checkbox\" class=\"actual\"> show the images at 1:1 (one pixel of "
         "the image to one of the screen)</label>\n";
    h += "<div class=\"panels\">\n";
    // Each image's encoding takes about as long as it has pixels.
    const double whole_pixels = static_cast<double>(in.width()) * static_cast<double>(in.height());
    const double crop_pixels = static_cast<double>(crop.size) * static_cast<double>(crop.size);
    const double all_pixels = static_cast<double>(panels.size()) * (whole_pixels + crop_pixels);
    double encoded = 0;
    // Reports the range this image will take, encodes it, and only then counts its pixels as done.
    // With three panels of 512 by 512 and a crop of 128, the first image has 262144 of 835584
    // pixels and runs from 0.45 to about 0.62. The calls must cover just the images counted in
    // all_pixels for the ranges to end at 1.
    auto encode = [&](const image::Image& img) {
        const double pixels = static_cast<double>(img.width()) * static_cast<double>(img.height());
        if (r.on_progress)
            r.on_progress(prepared + (1 - prepared) * encoded / all_pixels,
                          prepared + (1 - prepared) * (encoded + pixels) / all_pixels);
        std::string uri = png_uri(img);
        encoded += pixels;
        return uri;
    };
    for (const Panel& p : panels) {
        h += "<figure><div class=\"label\">" + p.label + " <span class=\"scale\"></span>" +
             (p.note.empty() ? "" : "<span class=\"note\"> (" + p.note + ")</span>") + "</div>";
        // The outline is a sibling of the picture inside the "whole" box, which page_head makes
        // the origin of its percentages. The class names here and in the script of page_tail have
        // to stay in step.
        h += "<div class=\"frame\"><div class=\"whole\"><img src=\"" + encode(*p.image) + "\" alt=\"" + p.label +
             "\" width=\"" + std::to_string(in.width()) + "\" height=\"" + std::to_string(in.height()) +
             "\"><div class=\"mark\" style=\"left:" + number("%.3f", fx) + "%;top:" + number("%.3f", fy) +
             "%;width:" + number("%.3f", fw) + "%;height:" + number("%.3f", fh) + "%\"></div></div></div>";
        // The crop is embedded at its own size and enlarged by the browser, which page_head tells
        // to keep the pixels square; this costs far fewer bytes than an enlarged copy.
        h += "<img class=\"zoom\" src=\"" + encode(cropped(*p.image, crop)) + "\" width=\"" + zoomed + "\" height=\"" +
             zoomed + "\" alt=\"" + p.label + ", enlarged\">";
        h += "<figcaption>" + p.label + ", enlarged " + std::to_string(crop.zoom) + "&times;</figcaption></figure>\n";
    }
    if (r.on_progress) r.on_progress(1.0, 1.0);
    h += "</div></div>\n";
    h += "<p class=\"note\">Enlarged " + std::to_string(crop.zoom) + "&times;: the " + std::to_string(crop.size) +
         "-pixel square at (" + std::to_string(crop.x) + ", " + std::to_string(crop.y) +
         "), marked on each image.</p>\n";
    // One block per call that has fits; a call without any gets no heading. Poor fits are marked
    // by the same fit_problem test that produced the notes above, so the two agree.
    for (std::size_t c = 0; c < r.fits.size(); ++c) {
        if (r.fits[c].empty()) continue;
        h += "<h3>Fits by level";
        if (r.fits.size() > 1) h += std::string(", ") + (c < 3 ? channel_names[c] : "other") + " channel";
        h += "</h3>\n<div class=\"fits\">\n";
        for (const LevelFit& f : r.fits[c]) {
            const bool poor = !fit_problem(f).empty();
            h += std::string("<figure") + (poor ? " class=\"poor\"" : "") + ">" + histogram_svg(f) +
                 "<figcaption>level " + std::to_string(f.level) + ": noise s1 = " + number("%.3g", f.s1) +
                 ", edge x2 = " + number("%.3g", f.x2) + ", noise weight " + number("%.3f", f.w) + ", " +
                 std::to_string(f.sample.size()) + " samples" +
                 (poor ? "; <strong>does not separate noise from edges</strong>" : "") + "</figcaption></figure>\n";
        }
        h += "</div>\n";
    }
    h += "</section>\n";
    return h;
}

// Stands in for report_section when an image failed, under the same id, so the summary's link
// still finds its target.
std::string failed_section(std::size_t index, const std::string& name, const std::string& error) {
    return "<section class=\"image failed\" id=\"image-" + std::to_string(index + 1) + "\">\n<h2>" + escaped(name) +
           "</h2>\n<p class=\"error\">failed: " + escaped(error) + "</p>\n</section>\n";
}

// One section for a whole stack, with a table row for each page; a failed stack keeps its table,
// so the pages that did work can be seen.
std::string stack_section(const StackReport& r) {
    bool quality = false;
    // One page with quality figures is enough to give the table its four extra columns; the rows
    // must then all fill them.
    for (const StackReport::Page& p : r.pages) quality = quality || p.has_quality;
    std::string h = "<section class=\"stack" + std::string(r.ok ? "" : " failed") + "\" id=\"image-" +
                    std::to_string(r.index + 1) + "\">\n<h2>" + escaped(r.name) + ": a stack of " +
                    std::to_string(r.pages.size()) + " pages</h2>\n";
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
            // Spans the columns after the page number: levels, noise and seconds make 3, and the
            // four quality columns bring it to 7. A page with no error text was not reached.
            h += "<td colspan=\"" + std::to_string(quality ? 7 : 3) + "\" class=\"error\">" +
                 escaped(p.error.empty() ? "not run" : p.error) + "</td></tr>\n";
            continue;
        }
        std::string noise = p.noise_model;
        // Joins what is known of the noise: "sigma 4.20" alone, or the model followed by "; sigma
        // 4.20". A negative sigma adds nothing.
        if (p.noise_sigma >= 0.0) noise += (noise.empty() ? "sigma " : "; sigma ") + number("%.2f", p.noise_sigma);
        h += "<td>" + std::to_string(p.levels) + "</td><td>" + escaped(noise) + "</td>";
        // A page without figures gets four empty cells, or its time would slide under the wrong
        // heading.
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

// Failed, then not run, then done; each in input order.
int rank(const SummaryRow& r) {
    switch (r.status) {
        case SummaryRow::Status::failed: return 0;
        case SummaryRow::Status::not_run: return 1;
        case SummaryRow::Status::done: return 2;
    }
    // Reached only by a value outside the enumeration; it sorts such a row with the done ones.
    return 2;
}

// Returns pointers into rows, so the vector must outlive the list and must not be changed in the
// meantime.
std::vector<const SummaryRow*> ranked(const std::vector<SummaryRow>& rows) {
    std::vector<const SummaryRow*> out;
    for (const SummaryRow& r : rows) out.push_back(&r);
    // The stable sort is what keeps the input order among rows of equal rank.
    std::stable_sort(out.begin(), out.end(),
                     [](const SummaryRow* a, const SummaryRow* b) { return rank(*a) < rank(*b); });
    return out;
}

}  // namespace

// Uses the same ranking as the table in page_top, so that the sections follow the order of its
// rows. The result holds the rows' own index values, not their positions in the vector, in the
// form write_page takes.
std::vector<std::size_t> section_order(const std::vector<SummaryRow>& rows) {
    std::vector<std::size_t> order;
    for (const SummaryRow* r : ranked(rows)) order.push_back(r->index);
    return order;
}

// Writes the words so that a POSIX shell would split the line back into the same words.
std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        // Only words made wholly of these characters go in bare. An empty word must be quoted as
        // '' or it would vanish from the line.
        const bool plain = !w.empty() && w.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-_./=:,+@%") == std::string::npos;
        if (plain) {
            line += w;
            continue;
        }
        line += '\'';
        // Nothing can be escaped inside single quotes, so an apostrophe closes them, adds an
        // escaped one and opens them again: it's becomes 'it'\''s'.
        for (char ch : w) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        line += '\'';
    }
    return line;
}

// Builds the facts of the run and the summary table. The counts come from the rows themselves, and
// images not run are mentioned only when there are some.
std::string page_top(const RunFacts& facts, const std::vector<SummaryRow>& rows) {
    std::size_t done = 0, failed = 0, not_run = 0;
    for (const SummaryRow& r : rows) {
        done += r.status == SummaryRow::Status::done;
        failed += r.status == SummaryRow::Status::failed;
        not_run += r.status == SummaryRow::Status::not_run;
    }
    std::string h = "<table class=\"run\">\n<tr><th>command</th><td><code>" + escaped(facts.command_line) +
                    "</code></td></tr>\n<tr><th>version</th><td>" + escaped(facts.version) +
                    "</td></tr>\n<tr><th>started</th><td>" + escaped(facts.started) +
                    "</td></tr>\n<tr><th>time taken</th><td>" + html_time(facts.seconds) + "</td></tr>\n</table>\n";
    h += "<h2 class=\"summary\">Summary: " + std::to_string(rows.size()) +
         (rows.size() == 1 ? " image, " : " images, ") + std::to_string(done) + " done, " + std::to_string(failed) +
         " failed";
    if (not_run > 0) h += ", " + std::to_string(not_run) + " not run";
    h += "</h2>\n<table class=\"summary\">\n<tr><th>image</th><th>size</th><th>N</th><th>&sigma;</th>"
         "<th>PSNR in</th><th>PSNR out</th><th>SSIM in</th><th>SSIM out</th><th>time</th><th>status</th></tr>\n";
    auto ssim = [](double v) { return std::isnan(v) ? std::string("n/a") : number("%.4f", v); };
    for (const SummaryRow* p : ranked(rows)) {
        const SummaryRow& r = *p;
        // The class picks the row's colours in page_head. A done row that still has text is shown
        // as a remark, so a poor fit, say, stands out among the successes.
        const char* cls = r.status == SummaryRow::Status::failed    ? "failed"
                          : r.status == SummaryRow::Status::not_run ? "notrun"
                          : !r.text.empty()                         ? "remark"
                                                                    : "done";
        h += std::string("<tr class=\"") + cls + "\"><td><a href=\"#image-" + std::to_string(r.index + 1) + "\">" +
             escaped(r.name) + "</a></td>";
        const bool ran = r.status == SummaryRow::Status::done;
        // The size depends only on a known width and so can appear for a failed image too, while
        // levels, noise, quality and time are filled in only for a row that is done.
        h += "<td>" + (r.width > 0 ? std::to_string(r.width) + " &times; " + std::to_string(r.height) : "") + "</td>";
        h += "<td>" + (ran ? std::to_string(r.levels) + (r.automatic ? " (auto)" : " (given)") : "") + "</td>";
        h += "<td>" + (ran && r.noise >= 0 ? number("%.2f", r.noise) : "") + "</td>";
        if (ran && r.has_quality)
            h += "<td>" + number("%.2f dB", r.psnr_in) + "</td><td>" + number("%.2f dB", r.psnr_out) + "</td><td>" +
                 ssim(r.ssim_in) + "</td><td>" + ssim(r.ssim_out) + "</td>";
        else h += "<td></td><td></td><td></td><td></td>";
        h += "<td>" + (ran ? html_time(r.seconds) : "") + "</td>";
        // The text is escaped here, while the status is put together, because the line below
        // inserts it as it stands.
        std::string status = r.status == SummaryRow::Status::failed ? "failed: " + escaped(r.text)
                             : r.status == SummaryRow::Status::not_run
                                 ? std::string("not run")
                                 : "done" + (r.text.empty() ? std::string() : "; " + escaped(r.text));
        h += "<td class=\"status\">" + status + "</td></tr>\n";
    }
    h += "</table>\n";
    return h;
}

namespace {

// Leaves the body open for the top and the sections; page_tail closes it. The 1:1 switch works by
// the :has(.actual:checked) rules alone, the script only updates the labels. This raw literal ends
// at the first closing parenthesis followed by a double quote, so neither rule nor text may
// contain that pair; the script in page_tail does, hence its own delimiter.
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
.fitnote { color: #7a4b00; background: #fff4d6; border-left: 4px solid #e0a000; padding: 0.3em 0.6em; max-width: 60em; }
table.run th { text-align: left; padding-right: 1em; color: #555; font-weight: normal; }
table.run code { white-space: pre-wrap; word-break: break-all; }
table.summary { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 0.92em; }
table.summary th, table.summary td { padding: 0.2em 0.7em; border-bottom: 1px solid #ddd; text-align: right; white-space: nowrap; }
table.summary td.status { white-space: normal; }
table.summary td:first-child, table.summary td.status, table.summary th:first-child, table.summary th:last-child { text-align: left; }
table.summary tr.failed td { color: #a00; background: #fde8e8; }
table.summary tr.notrun td { color: #777; }
table.summary tr.remark td.status { color: #7a4b00; }
table.quality { border-collapse: collapse; margin: 0.5em 0; }
table.quality td, table.quality th { padding: 0.15em 0.8em; text-align: right; border-bottom: 1px solid #ddd; }
.panels, .fits { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; }
figure { margin: 0; }
figcaption { font-size: 0.9em; color: #333; margin-top: 0.2em; max-width: 300px; }
figure.poor svg { outline: 2px solid #e0a000; }
.label { font-size: 0.95em; font-weight: bold; margin-bottom: 0.25em; }
.label .scale, .label .note { font-weight: normal; color: #555; }
.whole { position: relative; display: inline-block; line-height: 0; }
.whole img { max-width: min(30vw, 512px); height: auto; }
.view:has(.actual:checked) .whole img { max-width: none; image-rendering: pixelated; }
.view:has(.actual:checked) .frame { max-width: 46vw; max-height: 75vh; overflow: auto; }
.view label { font-size: 0.9em; color: #333; }
.mark { position: absolute; outline: 2px solid #ffd700; box-sizing: border-box; }
img.zoom { display: block; margin-top: 6px; image-rendering: pixelated; }
</style>
</head>
<body>
<h1>wavedenoise report</h1>
)";

// Says on the page (and to a program reading it) whether every image
// decoded, and at what scale each whole image is shown (1:1 when its switch
// is on; "#actual" at the end of the address turns every switch on).
const char* const page_tail = R"page(<p id="images"></p>
<script>
function wdScales() {
  var all = document.querySelectorAll(".whole img");
  for (var i = 0; i < all.length; ++i) {
    var img = all[i], shown = img.naturalWidth > 0 ? Math.round(100 * img.clientWidth / img.naturalWidth) : 0;
    img.setAttribute("data-shown", shown);
    var label = img.closest("figure").querySelector(".scale");
    if (label) label.textContent = shown === 100 ? "(1:1)" : "(shown at " + shown + " %)";
  }
}
window.addEventListener("load", function () {
  var all = document.images, good = 0;
  for (var i = 0; i < all.length; ++i) if (all[i].complete && all[i].naturalWidth > 0) ++good;
  document.documentElement.setAttribute("data-images", all.length);
  document.documentElement.setAttribute("data-images-shown", good);
  if (good < all.length) document.getElementById("images").textContent = (all.length - good) + " of " + all.length + " images could not be shown.";
  if (location.hash === "#actual") document.querySelectorAll(".actual").forEach(function (c) { c.checked = true; });
  document.querySelectorAll(".actual").forEach(function (c) { c.addEventListener("change", wdScales); });
  window.addEventListener("resize", wdScales);
  wdScales();
});
</script>
</body>
</html>
)page";

}  // namespace

ReportParts::ReportParts(std::size_t images)
    : folder_(core::temp_root(), std::string(core::private_prefix) + "report-"), images_(images) {}

ReportParts::~ReportParts() = default;

// The one place that forms a part's file name, so that write and write_page agree on it.
std::filesystem::path ReportParts::part(std::size_t i) const { return folder_.path() / (std::to_string(i) + ".html"); }

// Is const because it changes the folder's content, not the object. The index is not compared with
// images_ here; write_page passes over indexes from images_ on.
void ReportParts::write(std::size_t i, std::string_view html) const { write_text_file(part(i), html); }

// Assembles the page in the given order, with top inserted as ready HTML. If writing fails the
// exception leaves before commit is reached.
void ReportParts::write_page(const std::filesystem::path& target, std::string_view top,
                             const std::vector<std::size_t>& order) const {
    image::detail::AtomicOutput out(target);
    std::FILE* fp = out.stream();
    auto put = [&](std::string_view text) {
        if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size())
            throw image::ImageError(
                image::ImageError::Kind::unwritable, target,
                "cannot write " + image::detail::quoted(target) + " (" + image::detail::errno_text(errno) + ")");
    };
    put(page_head);
    put(top);
    // Parts are copied in pieces of 64 KiB, since a section with embedded images can be large and
    // need not be in memory as a whole.
    std::vector<char> buf(1 << 16);
    for (const std::size_t i : order) {
        if (i >= images_) continue;
        std::FILE* in = std::fopen(part(i).c_str(), "rb");
        // An image with no part, for instance one whose section was not written, is simply missing
        // from the page and does not stop the report.
        if (!in) continue;
        // Closes the part also when put throws in the middle of copying.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> close(in, std::fclose);
        for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) put({buf.data(), n});
    }
    put(page_tail);
    out.commit();
}

// Writes the whole text through AtomicOutput; commit comes last, so a failed write throws
// ImageError without reaching it.
void write_text_file(const std::filesystem::path& path, std::string_view text) {
    image::detail::AtomicOutput out(path);
    std::FILE* fp = out.stream();
    if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size())
        throw image::ImageError(
            image::ImageError::Kind::unwritable, path,
            "cannot write " + image::detail::quoted(path) + " (" + image::detail::errno_text(errno) + ")");
    out.commit();
}

// Encodes to memory by giving the PNG writer a stream from open_memstream, so no temporary file is
// needed. Samples are stored with 8 bits.
std::string png_bytes(const image::Image& img) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* fp = ::open_memstream(&data, &size);
    if (!fp) throw std::runtime_error("out of memory encoding a PNG image");
    // Holds references, not copies, because open_memstream changes data as the stream grows and
    // the code below sets fp to null. The stream is closed before the buffer is freed, since
    // closing may still write to it. It cleans up when write_png throws as well.
    struct Close {
        std::FILE*& fp;
        char*& data;
        ~Close() {
            if (fp) std::fclose(fp);
            std::free(data);
        }
    } close{fp, data};
    image::detail::write_png(fp, "(report image)", img, image::SampleType::uint8);
    // data and size are reliable only once the stream is flushed or closed, so this has to come
    // before the string is built. Setting fp to null then keeps the guard from closing it a second
    // time; the buffer is freed after the returned string has been made.
    std::fclose(fp);
    fp = nullptr;
    return std::string(data, size);
}

// Turns each three bytes into four digits of 6 bits and fills up a shorter last group with "=". An
// empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length: 4 bytes make (4 + 2) / 3 = 2 groups, so 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around to a huge number for inputs under
    // two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: where char is signed, a byte from 0x80 up would be negative and its
        // sign bits would lead to an index outside the digits.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left, and the missing ones count as zero bits. "Hi" is 0x48 0x69,
        // which gives the values 18, 6 and 36, so "SGk" and one "="; a single byte gives two
        // digits and two "=".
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
