// An SVG file rendered by rsvg-convert and read back as pixels, so that a test can look
// at the picture the user sees: its size, whether anything is drawn, and where a colour
// lies.
#pragma once
#include <png.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace picturetest {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// "#rrggbb" as its three channels.
inline Rgb parseColour(const std::string& hex)
{
    const auto channel = [&](size_t at) { return static_cast<int>(std::strtol(hex.substr(at, 2).c_str(), nullptr, 16)); };
    return {channel(1), channel(3), channel(5)};
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // row after row, 4 bytes a pixel

    Rgb at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
    // Within `tolerance` in every channel (antialiasing shades a line's edge).
    bool near(int x, int y, Rgb c, int tolerance = 24) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        const Rgb p = at(x, y);
        return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance;
    }
    // The rows of column x whose pixel is near colour c, top to bottom.
    std::vector<int> rowsOf(int x, Rgb c, int tolerance = 24) const
    {
        std::vector<int> rows;
        for (int y = 0; y < height; ++y)
            if (near(x, y, c, tolerance)) rows.push_back(y);
        return rows;
    }
    // The first row of column x whose pixel is near one of the colours, -1 when none is.
    int topmostOf(int x, const std::vector<Rgb>& colours, int tolerance = 24) const
    {
        for (int y = 0; y < height; ++y)
            for (const Rgb& c : colours)
                if (near(x, y, c, tolerance)) return y;
        return -1;
    }
    // The pixels that are not white.
    size_t inked() const
    {
        size_t n = 0;
        for (size_t i = 0; i + 3 < rgba.size(); i += 4)
            if (rgba[i] < 250 || rgba[i + 1] < 250 || rgba[i + 2] < 250) ++n;
        return n;
    }
};

// The path of rsvg-convert, or empty when the machine has none (scripts/setup installs it).
inline std::string rsvgConvert()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/rsvg-convert";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Reads an 8-bit RGBA picture from a PNG file; false when it cannot.
inline bool readPng(const std::string& path, Picture& picture)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgba.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// Renders `svgPath` on a white background with `rsvg` (rsvgConvert()) and reads the
// picture; false, with the reason in `error`, when rsvg-convert fails or its output
// cannot be read.
inline bool renderSvg(const std::string& rsvg, const std::string& svgPath, Picture& picture, std::string& error)
{
    const std::string pngPath = svgPath + ".png";
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        execl(rsvg.c_str(), "rsvg-convert", "--background-color", "white", "-o", pngPath.c_str(), svgPath.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
        error = "rsvg-convert failed on " + svgPath;
        return false;
    }
    const bool ok = readPng(pngPath, picture);
    std::filesystem::remove(pngPath);
    if (!ok) error = "cannot read the PNG rendered from " + svgPath;
    return ok;
}

}  // namespace picturetest

// Renders an SVG file into `picture` (a picturetest::Picture), skipping the test when the
// machine has no rsvg-convert and failing it when rendering fails.
#define RENDER_SVG_OR_SKIP(svgPath, picture)                                                                 \
    do {                                                                                                     \
        const std::string rsvg_ = picturetest::rsvgConvert();                                                \
        if (rsvg_.empty()) GTEST_SKIP() << "rsvg-convert is not installed (scripts/setup installs librsvg2-bin)"; \
        std::string renderError_;                                                                            \
        ASSERT_TRUE(picturetest::renderSvg(rsvg_, (svgPath), (picture), renderError_)) << renderError_;        \
    } while (0)
