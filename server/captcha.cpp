// SPDX-License-Identifier: GPL-3.0-or-later
#include "captcha.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace xybox::server {
namespace {

constexpr int W = kCaptchaWidth;
constexpr int H = kCaptchaHeight;
constexpr double kPi = 3.14159265358979323846;

// Design points are in the glyph's unit box; after placement the same type carries pixel
// coordinates.
struct Pt {
    double x, y;
};
using Stroke = std::vector<Pt>;
using Design = std::vector<Stroke>;  // one way of drawing a character, in a unit box, y down

// --- stroke glyphs -----------------------------------------------------------------------

// Points of an elliptic arc. Angles in degrees, counter-clockwise as on paper (90 is the top).
Stroke arc(double cx, double cy, double rx, double ry, double from, double to) {
    // One step per 15 degrees, and at least 4. A full circle from 0 to 360 gives 24 steps and 25
    // points, the last landing on the first. y is subtracted because the box has y pointing down.
    int steps = std::max(4, static_cast<int>(std::abs(to - from) / 15.0));
    Stroke s;
    for (int i = 0; i <= steps; ++i) {
        double a = (from + (to - from) * i / steps) * kPi / 180.0;
        s.push_back({cx + rx * std::cos(a), cy - ry * std::sin(a)});
    }
    return s;
}

// Parts are concatenated as they are. A shared endpoint appears twice and makes a zero-length
// segment, which draw handles like a dot.
Stroke join(std::initializer_list<Stroke> parts) {
    Stroke s;
    for (const auto& p : parts)
        s.insert(s.end(), p.begin(), p.end());
    return s;
}

// The designs of a character; several for many, so that no single shape can be learnt.
std::vector<Design> designs_of(char c) {
    using S = Stroke;
    // Lower-case letters share the upper-case designs.
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    // Shared by P and R: the stem from the bottom to the top, across, a half-ellipse down the
    // right side, then back to the stem at 0.54.
    Stroke p_bowl = join({S{{0, 1}, {0, 0}, {0.55, 0}}, arc(0.55, 0.27, 0.42, 0.27, 90, -90),
                          S{{0.55, 0.54}, {0, 0.54}}});
    switch (c) {
        case 'A':
            return {{S{{0, 1}, {0.5, 0}, {1, 1}}, S{{0.23, 0.62}, {0.77, 0.62}}},
                    {S{{0, 1}, {0.38, 0}, {0.62, 0}, {1, 1}}, S{{0.2, 0.64}, {0.8, 0.64}}}};
        case 'B':
            return {{S{{0, 1}, {0, 0}},
                     join({S{{0, 0}, {0.55, 0}}, arc(0.55, 0.24, 0.35, 0.24, 90, -90),
                           S{{0.55, 0.48}, {0, 0.48}}}),
                     join({S{{0, 0.48}, {0.6, 0.48}}, arc(0.6, 0.74, 0.4, 0.26, 90, -90),
                           S{{0.6, 1}, {0, 1}}})}};
        case 'C':
            return {{arc(0.55, 0.5, 0.45, 0.5, 45, 315)},
                    {S{{1, 0.1}, {0.3, 0}, {0, 0.3}, {0, 0.7}, {0.3, 1}, {1, 0.9}}}};
        case 'D':
            return {{S{{0, 0}, {0, 1}}, join({S{{0, 0}, {0.4, 0}}, arc(0.4, 0.5, 0.6, 0.5, 90, -90),
                                              S{{0.4, 1}, {0, 1}}})}};
        case 'E':
            return {{S{{1, 0}, {0, 0}, {0, 1}, {1, 1}}, S{{0, 0.5}, {0.75, 0.5}}},
                    {S{{0.9, 0}, {0, 0}, {0, 1}, {1, 1}}, S{{0, 0.45}, {0.6, 0.45}}}};
        case 'F':
            return {{S{{1, 0}, {0, 0}, {0, 1}}, S{{0, 0.48}, {0.75, 0.48}}}};
        case 'G':
            return {{join({arc(0.52, 0.5, 0.48, 0.5, 45, 360), S{{1, 0.5}, {0.55, 0.5}}})},
                    {arc(0.52, 0.5, 0.48, 0.5, 40, 320), S{{0.95, 0.55}, {0.95, 1}},
                     S{{0.6, 0.55}, {1, 0.55}}}};
        case 'H':
            return {{S{{0, 0}, {0, 1}}, S{{1, 0}, {1, 1}}, S{{0, 0.5}, {1, 0.5}}}};
        case 'I':
            return {{S{{0.5, 0}, {0.5, 1}}, S{{0.2, 0}, {0.8, 0}}, S{{0.2, 1}, {0.8, 1}}}};
        case 'J':
            return {{join({S{{0.85, 0}, {0.85, 0.68}}, arc(0.45, 0.68, 0.4, 0.32, 0, -180)})},
                    {S{{0.35, 0}, {1, 0}},
                     join({S{{0.8, 0}, {0.8, 0.68}}, arc(0.45, 0.68, 0.35, 0.32, 0, -170)})}};
        case 'K':
            return {{S{{0, 0}, {0, 1}}, S{{1, 0}, {0, 0.6}}, S{{0.32, 0.4}, {1, 1}}},
                    {S{{0, 0}, {0, 1}}, S{{1, 0}, {0, 0.55}, {1, 1}}}};
        case 'L':
            return {{S{{0, 0}, {0, 1}, {1, 1}}}};
        case 'M':
            return {{S{{0, 1}, {0, 0}, {0.5, 0.65}, {1, 0}, {1, 1}}},
                    {S{{0, 1}, {0.12, 0}, {0.5, 0.8}, {0.88, 0}, {1, 1}}}};
        case 'N':
            return {{S{{0, 1}, {0, 0}, {1, 1}, {1, 0}}}};
        case 'O':
            return {{arc(0.5, 0.5, 0.5, 0.5, 0, 360)}};
        case 'P':
            return {{p_bowl}};
        case 'Q':
            return {{arc(0.5, 0.5, 0.5, 0.5, 0, 360), S{{0.5, 0.6}, {1.05, 1.1}}},
                    {arc(0.5, 0.48, 0.5, 0.48, 0, 360), S{{0.45, 0.85}, {0.95, 1.08}}}};
        case 'R':
            return {{p_bowl, S{{0.4, 0.54}, {1, 1}}}, {p_bowl, S{{0.55, 0.54}, {0.95, 1}}}};
        case 'S':
            return {{join(
                {arc(0.5, 0.25, 0.45, 0.25, 30, 270), arc(0.5, 0.75, 0.48, 0.25, 90, -150)})}};
        case 'T':
            return {{S{{0, 0}, {1, 0}}, S{{0.5, 0}, {0.5, 1}}}};
        case 'U':
            return {{join({S{{0, 0}, {0, 0.62}}, arc(0.5, 0.62, 0.5, 0.38, 180, 360),
                           S{{1, 0.62}, {1, 0}}})}};
        case 'V':
            return {{S{{0, 0}, {0.5, 1}, {1, 0}}}, {S{{0, 0}, {0.42, 1}, {1, 0}}}};
        case 'W':
            return {{S{{0, 0}, {0.25, 1}, {0.5, 0.3}, {0.75, 1}, {1, 0}}},
                    {S{{0, 0}, {0.22, 1}, {0.5, 0.05}, {0.78, 1}, {1, 0}}}};
        case 'X':
            return {{S{{0, 0}, {1, 1}}, S{{1, 0}, {0, 1}}}};
        case 'Y':
            return {{S{{0, 0}, {0.5, 0.5}, {1, 0}}, S{{0.5, 0.5}, {0.5, 1}}},
                    {S{{0, 0}, {0.5, 0.42}, {1, 0}}, S{{0.5, 0.42}, {0.45, 1}}}};
        case 'Z':
            return {{S{{0, 0}, {1, 0}, {0, 1}, {1, 1}}}};
        case '0':
            return {{arc(0.5, 0.5, 0.45, 0.5, 0, 360)}};
        case '1':
            return {{S{{0.2, 0.22}, {0.55, 0}, {0.55, 1}}},
                    {S{{0.2, 0.22}, {0.55, 0}, {0.55, 1}}, S{{0.2, 1}, {0.9, 1}}}};
        case '2':
            return {{join({arc(0.5, 0.3, 0.45, 0.3, 160, -20), S{{0, 1}, {1, 1}}})},
                    {S{{0.05, 0.1}, {0.5, 0}, {0.9, 0.15}, {0.9, 0.4}, {0, 1}, {1, 1}}}};
        case '3':
            return {
                {join(
                    {arc(0.5, 0.25, 0.42, 0.25, 150, -90), arc(0.5, 0.74, 0.47, 0.26, 90, -150)})},
                {join({S{{0.05, 0}, {0.9, 0}, {0.4, 0.42}}, arc(0.5, 0.7, 0.45, 0.3, 110, -150)})}};
        case '4':
            return {{S{{0.72, 1}, {0.72, 0}, {0, 0.7}, {1, 0.7}}},
                    {S{{0.72, 1}, {0.72, 0}, {0.05, 0.62}, {0.05, 0.7}, {1, 0.7}}}};
        case '5':
            return {{join(
                {S{{0.9, 0}, {0.15, 0}, {0.1, 0.45}}, arc(0.48, 0.68, 0.45, 0.32, 140, -150)})}};
        case '6':
            return {
                {join({arc(0.55, 0.65, 0.5, 0.6, 60, 180), arc(0.5, 0.7, 0.45, 0.3, 180, 540)})},
                {S{{0.75, 0}, {0.1, 0.6}}, arc(0.5, 0.7, 0.42, 0.3, 0, 360)}};
        case '7':
            return {{S{{0, 0}, {1, 0}, {0.35, 1}}},
                    {S{{0, 0}, {1, 0}, {0.35, 1}}, S{{0.35, 0.5}, {0.85, 0.5}}}};
        case '8':
            return {{arc(0.5, 0.25, 0.38, 0.25, -90, 270), arc(0.5, 0.73, 0.46, 0.27, 90, 450)}};
        case '9':
            return {{arc(0.5, 0.3, 0.45, 0.3, 0, 360), S{{0.95, 0.3}, {0.9, 0.75}, {0.6, 1}}},
                    {arc(0.5, 0.3, 0.45, 0.3, 0, 360), S{{0.95, 0.3}, {0.95, 1}}}};
        // Any other character has no design. It still takes a slot in the row, because captcha_bmp
        // advances x for it.
        default:
            return {};
    }
}

// Cuts each corner once: the same design then comes out rounded instead of angular.
Stroke rounded(const Stroke& s) {
    // Corner cutting: each segment gives the points at one quarter and three quarters along it,
    // and the two ends are kept. A three-point stroke becomes 1 + 4 + 1 = 6 points. With fewer
    // than three points there is no corner to cut.
    if (s.size() < 3)
        return s;
    Stroke out{s.front()};
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        const Pt& a = s[i];
        const Pt& b = s[i + 1];
        out.push_back({0.75 * a.x + 0.25 * b.x, 0.75 * a.y + 0.25 * b.y});
        out.push_back({0.25 * a.x + 0.75 * b.x, 0.25 * a.y + 0.75 * b.y});
    }
    out.push_back(s.back());
    return out;
}

// Pieces short enough that a bend of the plane bends them too.
Stroke subdivided(const Stroke& s, double step) {
    // Each segment is split into ceil(length / step) equal pieces. At step 0.08 a unit-long edge
    // gives 13 pieces, since 1 / 0.08 = 12.5. The stroke's last point is added once at the end; an
    // empty stroke stays empty.
    Stroke out;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        double dx = s[i + 1].x - s[i].x, dy = s[i + 1].y - s[i].y;
        int n = std::max(1, static_cast<int>(std::ceil(std::hypot(dx, dy) / step)));
        for (int k = 0; k < n; ++k)
            out.push_back({s[i].x + dx * k / n, s[i].y + dy * k / n});
    }
    if (!s.empty())
        out.push_back(s.back());
    return out;
}

// --- drawing -------------------------------------------------------------------------------

using Rgb = std::array<double, 3>;

struct Line {
    Stroke points;  // in pixels
    double half_width;
    Rgb colour;
};

class Canvas {
  public:
    Canvas() : px_(W * H), dist_(W * H) {}
    Rgb& at(int x, int y) { return px_[y * W + x]; }

    // Anti-aliased polyline: every pixel takes the ink by how much of it the stroke covers.
    // Distances are gathered segment by segment over each segment's own small box.
    void draw(const Line& line, double opacity = 1.0) {
        // Blending happens only after the smallest distance to any segment is known for each
        // pixel. Places where segments meet or overlap therefore take ink once, not once per
        // segment.
        if (line.points.empty())
            return;
        const double reach = line.half_width + 1.0;
        std::fill(dist_.begin(), dist_.end(), 1e9);
        int xa = W, xb = -1, ya = H, yb = -1;
        for (size_t i = 0; i < line.points.size(); ++i) {
            const Pt& a = line.points[i];
            // The last point pairs with itself. That zero-length segment, like a one-point line,
            // is measured as a dot around the point.
            const Pt& b = line.points[i + 1 < line.points.size() ? i + 1 : i];
            int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - reach)));
            int x1 = std::min(W - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + reach)));
            int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - reach)));
            int y1 = std::min(H - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)));
            double vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
            for (int y = y0; y <= y1; ++y) {
                for (int x = x0; x <= x1; ++x) {
                    double wx = x + 0.5 - a.x, wy = y + 0.5 - a.y;
                    // t projects the pixel centre onto the segment and is clamped to its ends, so
                    // distances beyond an end are measured to the endpoint.
                    double t = len2 > 0 ? std::clamp((wx * vx + wy * vy) / len2, 0.0, 1.0) : 0.0;
                    double dx = wx - t * vx, dy = wy - t * vy;
                    double& d = dist_[y * W + x];
                    d = std::min(d, dx * dx + dy * dy);
                }
            }
            xa = std::min(xa, x0), xb = std::max(xb, x1);
            ya = std::min(ya, y0), yb = std::max(yb, y1);
        }
        for (int y = ya; y <= yb; ++y) {
            for (int x = xa; x <= xb; ++x) {
                double d = std::sqrt(dist_[y * W + x]);
                // Full ink within half_width - 0.5 of the line, fading to none over one pixel.
                // With half_width 1: at d = 0.5 cover is 1, at d = 1.2 it is 0.3, and from d = 1.5
                // on it is 0. reach = half_width + 1 is wide enough to hold that fade.
                double cover = std::clamp(line.half_width + 0.5 - d, 0.0, 1.0) * opacity;
                if (cover <= 0)
                    continue;
                Rgb& p = at(x, y);
                for (int k = 0; k < 3; ++k)
                    p[k] = p[k] * (1 - cover) + line.colour[k] * cover;
            }
        }
    }

    std::string bmp() const {
        // Each BMP row is padded to a multiple of 4 bytes: a width of 75 gives 225 bytes, padded
        // to 228.
        const int row_size = (W * 3 + 3) & ~3;
        const auto pixels = static_cast<std::uint32_t>(row_size * H);
        std::string out;
        out.reserve(54 + pixels);
        auto put = [&out](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                out += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        // A 14-byte file header plus the 40-byte info header make the 54-byte offset to the
        // pixels. All fields are little-endian, as put writes them.
        out += "BM";
        put(54 + pixels, 4);
        put(0, 4);
        put(54, 4);
        put(40, 4);  // BITMAPINFOHEADER
        put(W, 4);
        put(H, 4);  // positive: rows stored bottom-up
        put(1, 2);
        put(24, 2);
        put(0, 4);  // BI_RGB
        put(pixels, 4);
        put(2835, 4);
        put(2835, 4);
        put(0, 4);
        put(0, 4);
        // The bottom row is written first and each pixel as blue, green, red. Values are clamped
        // to 0..255 and rounded there, since ink and blending can leave them outside that range.
        for (int y = H - 1; y >= 0; --y) {
            for (int x = 0; x < W; ++x) {
                const Rgb& p = px_[y * W + x];
                for (int k = 2; k >= 0; --k)
                    out += static_cast<char>(std::lround(std::clamp(p[k], 0.0, 255.0)));
            }
            out.append(static_cast<size_t>(row_size - W * 3), '\0');
        }
        return out;
    }

  private:
    std::vector<Rgb> px_;       // row 0 at the top
    std::vector<double> dist_;  // squared distance to the line being drawn
};

class Painter {
  public:
    // With a seed the same code gives the same picture on one build; without one each picture is
    // new.
    explicit Painter(std::optional<std::uint32_t> seed)
        : rng_(seed ? *seed : std::random_device{}()) {}

    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<>(0, n - 1)(rng_); }
    bool chance(double p) { return uniform(0, 1) < p; }

    // The phase offsets of 2.1 and 4.2 radians are about a third of a turn apart, so one channel
    // rises as the others fall. Each channel lies between -15 and 125, far below the ground's 215
    // to 250.
    Rgb ink() {
        // Dark, of any hue, so that no colour filter lifts the text off the lines.
        double hue = uniform(0, 2 * kPi);
        double base = uniform(30, 80);
        return {base + 45 * std::cos(hue), base + 45 * std::cos(hue + 2.1),
                base + 45 * std::cos(hue + 4.2)};
    }

    // A left-to-right blend of two pale colours with ±8 noise per pixel, plus five soft blobs.
    // Their shifts of -30 to +10 mostly darken, fading as 1 - d² to nothing at radius r.
    void ground(Canvas& c) {
        Rgb a = {uniform(215, 250), uniform(215, 250), uniform(215, 250)};
        Rgb b = {uniform(215, 250), uniform(215, 250), uniform(215, 250)};
        struct Blob {
            double x, y, r;
            Rgb shift;
        };
        std::vector<Blob> blobs;
        for (int i = 0; i < 5; ++i) {
            blobs.push_back({uniform(0, W),
                             uniform(0, H),
                             uniform(5, 14),
                             {uniform(-30, 10), uniform(-30, 10), uniform(-30, 10)}});
        }
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                double t = static_cast<double>(x) / (W - 1);
                Rgb& p = c.at(x, y);
                for (int k = 0; k < 3; ++k)
                    p[k] = a[k] * (1 - t) + b[k] * t + uniform(-8, 8);
                for (const auto& blob : blobs) {
                    double d = std::hypot(x - blob.x, y - blob.y) / blob.r;
                    if (d < 1) {
                        for (int k = 0; k < 3; ++k)
                            p[k] += blob.shift[k] * (1 - d * d);
                    }
                }
            }
        }
    }

    // A wavy line across most of the picture.
    Line crossing_line(double half_width, Rgb colour) {
        // Begins within a few pixels of the left edge and ends near the right, with one point per
        // pixel in x. Points may fall off the picture; draw clips its boxes to the canvas.
        double x0 = uniform(-2, 12), x1 = uniform(W - 12, W + 2);
        double y0 = uniform(5, H - 5), y1 = uniform(5, H - 5);
        double amp = uniform(2, 5), period = uniform(25, 60), phase = uniform(0, 2 * kPi);
        Line line{{}, half_width, colour};
        for (double x = x0; x <= x1; x += 1.0) {
            double t = (x - x0) / (x1 - x0);
            line.points.push_back(
                {x, y0 + (y1 - y0) * t + amp * std::sin(2 * kPi * x / period + phase)});
        }
        return line;
    }

    // A short curved scrap with the look of a piece of a glyph.
    Line scrap(Rgb colour) {
        // An arc of 60 to 160 degrees, 2 to 5 pixels in radius, drawn thin.
        double cx = uniform(0, W), cy = uniform(0, H), r = uniform(2, 5);
        double a0 = uniform(0, 360), a1 = a0 + uniform(60, 160);
        Line line{arc(cx, cy, r, r * uniform(0.6, 1.4), a0, a1), uniform(0.5, 0.8), colour};
        return line;
    }

    std::mt19937 rng_;
};

}  // namespace

// Every random value comes from the one generator in a fixed order, so a seeded picture repeats
// only as long as the calls keep this order.
std::string captcha_bmp(const std::string& code, std::optional<std::uint32_t> seed) {
    Painter paint(seed);
    Canvas canvas;
    paint.ground(canvas);

    // One bend of the whole plane, then each glyph placed, sized, sheared and turned apart.
    double wx = paint.uniform(0.8, 1.6), wpy = paint.uniform(18, 30), wpx = paint.uniform(25, 45);
    double wy = paint.uniform(1.2, 2.4), f1 = paint.uniform(0, 2 * kPi),
           f2 = paint.uniform(0, 2 * kPi);
    // Shifts x by a sine of y and y by a sine of x, so straight strokes come out wavy.
    auto warp = [&](Pt p) {
        return Pt{p.x + wx * std::sin(2 * kPi * p.y / wpy + f1),
                  p.y + wy * std::sin(2 * kPi * p.x / wpx + f2)};
    };

    // n is at least 1, so an empty code does not divide by zero. The spacing is capped so that n
    // centres fit within W - 8 pixels.
    const int n = std::max<int>(1, static_cast<int>(code.size()));
    double spacing = std::min(paint.uniform(15, 17.5), (W - 8.0) / n);
    double height_cap = spacing * 1.4;
    // The first centre is set so the n - 1 gaps of the row sit in the middle of the picture, give
    // or take 2 pixels.
    double x = (W - spacing * (n - 1)) / 2.0 + paint.uniform(-2, 2);

    std::vector<Line> glyph_lines;
    Rgb last_ink = paint.ink();
    for (char c : code) {
        auto designs = designs_of(c);
        if (!designs.empty()) {
            Design design = designs[paint.pick(static_cast<int>(designs.size()))];
            // Rounding the corners of these would make them read as 8, 0 or 9.
            bool round =
                std::string_view("BDPRbdpr").find(c) == std::string_view::npos && paint.chance(0.5);
            // Capped at 1.4 × spacing, so a long code makes its glyphs smaller as well as closer.
            double h = std::min(paint.uniform(15, 19), height_cap);
            double w = h * paint.uniform(0.55, 0.72);
            double shear = paint.uniform(-0.25, 0.25);
            double turn = paint.uniform(-18, 18) * kPi / 180.0;
            double cy = H / 2.0 + paint.uniform(-2, 2);
            double cx = x + paint.uniform(-1.5, 1.5);
            // A gentle bend of the glyph's own box keeps its joints joined.
            double bx = paint.uniform(-0.08, 0.08), by = paint.uniform(-0.08, 0.08);
            double bf = paint.uniform(0, 2 * kPi);
            double half = paint.uniform(0.85, 1.2);
            Rgb ink = paint.ink();
            last_ink = ink;
            for (const Stroke& raw : design) {
                Stroke unit = subdivided(round ? rounded(raw) : raw, 0.08);
                Line line{{}, half, ink};
                // Per point: the glyph's own bend in the unit box, then centring on 0.5 and
                // scaling to w × h. Next comes the shear of x by y, then the turn about the
                // glyph's centre, then the move to cx, cy, and last the warp of the whole plane.
                for (Pt p : unit) {
                    p.x += bx * std::sin(kPi * p.y + bf);
                    p.y += by * std::sin(kPi * p.x + bf);
                    double lx = (p.x - 0.5) * w, ly = (p.y - 0.5) * h;
                    lx += shear * ly;
                    double rx = lx * std::cos(turn) - ly * std::sin(turn);
                    double ry = lx * std::sin(turn) + ly * std::cos(turn);
                    line.points.push_back(warp({cx + rx, cy + ry}));
                }
                glyph_lines.push_back(std::move(line));
            }
        }
        // Advances for every character, drawn or not.
        x += spacing;
    }

    // Clutter under the text, the text, then lines over it in the same kind of ink.
    for (int i = 0; i < 3; ++i)
        canvas.draw(paint.scrap(paint.ink()), paint.uniform(0.5, 0.8));
    canvas.draw(paint.crossing_line(0.45, paint.ink()), 0.6);
    for (const auto& line : glyph_lines)
        canvas.draw(line);
    // Uses the ink of the last glyph drawn, or the first ink drawn if there was none, so colour
    // alone does not tell this line from the text.
    canvas.draw(paint.crossing_line(paint.uniform(0.45, 0.55), last_ink), 0.8);
    // A pale line that cuts through strokes, so glyphs do not come out as whole pieces.
    Rgb pale = {paint.uniform(215, 245), paint.uniform(215, 245), paint.uniform(215, 245)};
    canvas.draw(paint.crossing_line(0.45, pale), 0.8);
    // 70 pixels chosen at random, a pixel possibly more than once, are set to mid-tone specks.
    for (int i = 0; i < 70; ++i) {
        Rgb& p = canvas.at(paint.pick(W), paint.pick(H));
        double v = paint.uniform(60, 200);
        p = {v + paint.uniform(-30, 30), v + paint.uniform(-30, 30), v + paint.uniform(-30, 30)};
    }
    return canvas.bmp();
}

}  // namespace xybox::server
