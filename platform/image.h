// Pictures in memory and the codecs around them: reading a header without decoding, decoding
// PNG, JPEG, GIF (first frame) and WebP to RGBA, encoding PNG and JPEG, and resampling.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/encoding.h"
#include "platform/result.h"

namespace velkin {

// Non-premultiplied RGBA, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba{};

    // No pixel has an alpha below 255.
    bool opaque() const;
};

enum class ImageFormat { png, jpeg, gif, webp };

struct ImageHeader {
    ImageFormat format;
    std::int64_t width;
    std::int64_t height;
};

// The format and size from the first bytes only; nothing for an unknown format.
std::optional<ImageHeader> readImageHeader(std::span<const std::uint8_t> data);

// Decodes a PNG, JPEG or WebP picture. A GIF goes through decodeGIF.
[[nodiscard]] Result<Image> decodeImage(std::span<const std::uint8_t> data, ImageFormat format);

struct GIFPicture {
    int frames = 0;
    Image first{};  // the first frame drawn on the logical screen
};
[[nodiscard]] Result<GIFPicture> decodeGIF(std::span<const std::uint8_t> data);

// PNG at the best zlib compression, keeping the alpha channel.
[[nodiscard]] Result<Bytes> encodePNGImage(const Image& image);
// JPEG of the picture drawn over white, quality 1..100.
[[nodiscard]] Result<Bytes> encodeJPEGImage(const Image& image, int quality);

// A new picture of the given size, resampled with the Catmull-Rom kernel.
Image resampleImage(const Image& image, int width, int height);

}  // namespace velkin
