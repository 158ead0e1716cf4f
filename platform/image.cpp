/*
 * Decodes PNG, JPEG, WebP and the first frame of a GIF into plain RGBA pixels, encodes such pixels
 * as PNG or JPEG, and resamples them. The functions share one layout: width * height * 4 bytes,
 * rows from the top, no padding between them. readImageHeader tells format and size without
 * decoding pixels, and its format can be handed to decodeImage, which picks the decoder. Failures
 * in the image libraries come back as failed Results, and the libraries' own handles and buffers
 * don't leave the function that made them.
 */
#include "platform/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace velkin {

// Alpha is the fourth byte of each pixel, so the scan starts at 3 and the first value below 255
// settles it. A picture without pixels counts as opaque.
bool Image::opaque() const {
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) return false;
    }
    return true;
}

namespace {

// Big-endian, as PNG stores its sizes: 00 00 01 02 gives 258. The caller must have checked that
// four bytes exist at this position.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// The size test comes first, so data too short for the magic gives false and memcmp doesn't read
// past the end.
bool startsWith(std::span<const std::uint8_t> d, std::string_view magic, std::size_t at = 0) {
    return d.size() >= at + magic.size() && std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
}

// Owns one TurboJPEG handle. Copying is off because two copies would destroy the same handle; a
// null handle is allowed, and users test h first.
struct TurboHandle {
    tjhandle h;
    explicit TurboHandle(tjhandle handle) : h(handle) {}
    ~TurboHandle() {
        if (h) tjDestroy(h);
    }
    TurboHandle(const TurboHandle&) = delete;
    TurboHandle& operator=(const TurboHandle&) = delete;
};

// Uses libpng's two-step interface: the first call reads the header and sets the size, the second
// delivers the pixels. Asking for RGBA in between makes libpng convert palette, grey and 16-bit
// pictures to 8 bits per channel.
Result<Image> decodePNG(std::span<const std::uint8_t> data) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
        png_image_free(&png);
        return fail("png: " + std::string(png.message));
    }
    png.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = int(png.width);
    out.height = int(png.height);
    out.rgba.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 means tightly packed rows, the layout Image uses.
    if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return fail("png: " + why);
    }
    return out;
}

Result<Image> decodeJPEG(std::span<const std::uint8_t> data) {
    TurboHandle t(tjInitDecompress());
    if (!t.h) return fail("jpeg: no decoder");
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto* bytes = const_cast<unsigned char*>(data.data());
    if (tjDecompressHeader3(t.h, bytes, static_cast<unsigned long>(data.size()), &w, &h, &subsampling, &colorspace) != 0) {
        return fail(std::string("jpeg: ") + tjGetErrorStr2(t.h));
    }
    Image out;
    out.width = w;
    out.height = h;
    // Widened before multiplying: 30000 x 20000 pixels take 2.4 billion bytes, more than a 32-bit
    // int holds.
    out.rgba.resize(std::size_t(w) * std::size_t(h) * 4);
    // JPEG has no alpha, so TurboJPEG fills that channel with 255.
    if (tjDecompress2(t.h, bytes, static_cast<unsigned long>(data.size()), out.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0) {
        // a warning still gives a usable picture (a truncated scan is grey at the bottom)
        if (tjGetErrorCode(t.h) != TJERR_WARNING) return fail(std::string("jpeg: ") + tjGetErrorStr2(t.h));
    }
    return out;
}

Result<Image> decodeWebP(std::span<const std::uint8_t> data) {
    int w = 0, h = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
    if (!pixels) return fail("webp: cannot decode");
    Image out;
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
    // The buffer is libwebp's own allocation, so it is copied into the Image and then given back
    // to libwebp.
    WebPFree(pixels);
    return out;
}

struct GIFSource {
    std::span<const std::uint8_t> data;
    // The read position; it never passes data.size(), so the subtraction in readGIFBytes can't
    // wrap.
    std::size_t at = 0;
};

// giflib pulls its input through this. With 10 bytes left and 255 wanted it copies 10 and returns
// 10; giflib takes the short count as a read error.
int readGIFBytes(GifFileType* gif, GifByteType* into, int wanted) {
    auto* source = static_cast<GIFSource*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(std::size_t(std::max(wanted, 0)), source->data.size() - source->at);
    std::memcpy(into, source->data.data() + source->at, n);
    source->at += n;
    return int(n);
}

// libpng reports errors by long jump; this frame owns nothing that needs a destructor between
// the setjmp and the calls that may jump.
struct PNGSink {
    Bytes out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PNGSink*>(png_get_io_ptr(png));
    sink->out.insert(sink->out.end(), data, data + length);
}

// Memory needs no flushing, but the function must exist: given null, libpng would use its default,
// which treats the sink pointer as a FILE.
void pngFlush(png_structp) {}

// The sink and the row pointers belong to encodePNGImage, so their destructors run normally
// whichever way this function ends.
bool writePNG(const Image& image, PNGSink& sink, std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns 0 when first passed; an error in a later libpng call jumps back here with a
    // non-zero value. It therefore has to stand before the calls that write.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, pngWrite, pngFlush);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<ImageHeader> readImageHeader(std::span<const std::uint8_t> data) {
    // The signature takes 8 bytes and the chunk length 4, so "IHDR" is at 12, the width at 16 and
    // the height at 20, which makes 24 bytes the minimum.
    if (startsWith(data, "\x89PNG\r\n\x1a\n") && data.size() >= 24 && startsWith(data, "IHDR", 12)) {
        return ImageHeader{ImageFormat::png, be32(data, 16), be32(data, 20)};
    }
    // A JPEG's size has no fixed place, since segments of varying length come before it, so
    // TurboJPEG has to look for it.
    if (data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) {
        TurboHandle t(tjInitDecompress());
        int w = 0, h = 0, subsampling = 0, colorspace = 0;
        if (t.h && tjDecompressHeader3(t.h, const_cast<unsigned char*>(data.data()),
                                       static_cast<unsigned long>(data.size()), &w, &h, &subsampling, &colorspace) == 0) {
            return ImageHeader{ImageFormat::jpeg, w, h};
        }
        return std::nullopt;
    }
    if ((startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) && data.size() >= 10) {
        // Little-endian, unlike PNG: bytes 40 01 in hex give 64 + 256 = 320. This is the size of
        // the whole GIF screen, not of a frame.
        return ImageHeader{ImageFormat::gif, data[6] | data[7] << 8, data[8] | data[9] << 8};
    }
    // "WEBP" stands at 8 because a four-byte length follows "RIFF".
    if (startsWith(data, "RIFF") && startsWith(data, "WEBP", 8)) {
        int w = 0, h = 0;
        if (WebPGetInfo(data.data(), data.size(), &w, &h)) return ImageHeader{ImageFormat::webp, w, h};
    }
    return std::nullopt;
}

// Takes the format as given and doesn't look at the data to confirm it; a mismatch ends as the
// chosen decoder's error.
Result<Image> decodeImage(std::span<const std::uint8_t> data, ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return decodePNG(data);
        case ImageFormat::jpeg: return decodeJPEG(data);
        case ImageFormat::webp: return decodeWebP(data);
        case ImageFormat::gif: {
            VELKIN_TRY(gif, decodeGIF(data));
            return std::move(gif.first);
        }
    }
    return fail("unknown image format");
}

// Paints the first frame onto a transparent canvas the size of the GIF's screen; the later frames
// are only counted.
Result<GIFPicture> decodeGIF(std::span<const std::uint8_t> data) {
    GIFSource source{data};
    int error = 0;
    GifFileType* gif = DGifOpen(&source, readGIFBytes, &error);
    if (!gif) return fail(std::string("gif: ") + GifErrorString(error));
    // frame, its description and the colour table all point into gif, so each way out calls this
    // only after their last use.
    auto close = [&] {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    };
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        // Without a single frame the reason is "no frames", whatever giflib's code says; the same
        // text serves when giflib has none for its code.
        const char* text = gif->ImageCount < 1 ? nullptr : GifErrorString(gif->Error);
        std::string why = text ? text : "no frames";
        close();
        return fail("gif: " + why);
    }
    const SavedImage& frame = gif->SavedImages[0];
    const GifImageDesc& d = frame.ImageDesc;
    // A frame's own colour table takes precedence over the one for the whole file.
    const ColorMapObject* colours = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!colours || !frame.RasterBits) {
        close();
        return fail("gif: no colour table");
    }
    GIFPicture out;
    out.frames = gif->ImageCount;
    Image& canvas = out.first;
    // A GIF may state a screen size of zero; the frame's size is used then.
    canvas.width = gif->SWidth > 0 ? gif->SWidth : d.Width;
    canvas.height = gif->SHeight > 0 ? gif->SHeight : d.Height;
    // Zero alpha everywhere, so whatever the frame doesn't cover stays transparent.
    canvas.rgba.assign(std::size_t(canvas.width) * std::size_t(canvas.height) * 4, 0);
    // -1 equals no colour index, so without a control block no pixel is skipped as transparent.
    int transparent = -1;
    GraphicsControlBlock control{};
    if (DGifSavedExtensionToGCB(gif, 0, &control) == GIF_OK) transparent = control.TransparentColor;
    for (int y = 0; y < d.Height; ++y) {
        const int cy = d.Top + y;
        if (cy < 0 || cy >= canvas.height) continue;
        for (int x = 0; x < d.Width; ++x) {
            // A frame may reach beyond the screen: with Left 90 on a canvas 100 wide, columns 0 to
            // 9 are drawn and the rest skipped.
            const int cx = d.Left + x;
            if (cx < 0 || cx >= canvas.width) continue;
            const int index = frame.RasterBits[std::size_t(y) * std::size_t(d.Width) + std::size_t(x)];
            // Transparent pixels keep the empty canvas, and an index beyond the table is skipped
            // so that Colors isn't read past its end.
            if (index == transparent || index >= colours->ColorCount) continue;
            const GifColorType& c = colours->Colors[index];
            std::uint8_t* p = &canvas.rgba[(std::size_t(cy) * std::size_t(canvas.width) + std::size_t(cx)) * 4];
            p[0] = c.Red;
            p[1] = c.Green;
            p[2] = c.Blue;
            p[3] = 255;
        }
    }
    close();
    return out;
}

Result<Bytes> encodePNGImage(const Image& image) {
    if (image.width <= 0 || image.height <= 0) return fail("png: empty picture");
    std::vector<png_bytep> rows(std::size_t(image.height));
    for (int y = 0; y < image.height; ++y) {
        // Points into the picture's own pixels without copying them; the const_cast is there only
        // because libpng's parameter isn't const. rgba must hold all width * height * 4 bytes.
        rows[std::size_t(y)] = const_cast<png_bytep>(image.rgba.data() + std::size_t(y) * std::size_t(image.width) * 4);
    }
    PNGSink sink;
    if (!writePNG(image, sink, rows)) return fail("png: cannot encode");
    return std::move(sink.out);
}

Result<Bytes> encodeJPEGImage(const Image& image, int quality) {
    if (image.width <= 0 || image.height <= 0) return fail("jpeg: empty picture");
    std::vector<std::uint8_t> rgb(std::size_t(image.width) * std::size_t(image.height) * 3);
    for (std::size_t i = 0, j = 0; i < image.rgba.size(); i += 4, j += 3) {
        const unsigned a = image.rgba[i + 3];
        // JPEG has no alpha, so the picture is blended onto white: black at alpha 128 gives (0 +
        // 255 * 127 + 127) / 255 = 127, and alpha 0 gives 255. The added 127 rounds to the nearest
        // value.
        for (int k = 0; k < 3; ++k) rgb[j + k] = std::uint8_t((image.rgba[i + k] * a + 255 * (255 - a) + 127) / 255);
    }
    TurboHandle t(tjInitCompress());
    if (!t.h) return fail("jpeg: no encoder");
    // Null lets TurboJPEG allocate the output itself, which is why both ways out release it with
    // tjFree.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(t.h, rgb.data(), image.width, 0, image.height, TJPF_RGB, &out, &size, TJSAMP_420,
                    std::clamp(quality, 1, 100), 0) != 0) {
        if (out) tjFree(out);
        return fail(std::string("jpeg: ") + tjGetErrorStr2(t.h));
    }
    Bytes bytes(out, out + size);
    tjFree(out);
    return bytes;
}

// Each side is at least 1, so a very flat picture whose scaled height rounds to 0 still yields a
// row.
Image resampleImage(const Image& image, int width, int height) {
    Image out;
    out.width = std::max(width, 1);
    out.height = std::max(height, 1);
    out.rgba.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
    // The 4 and 3 are the channel count and the index of alpha. Naming alpha makes stb weight
    // colours by it, so the hidden colour of transparent pixels doesn't bleed into edges. The
    // linear setting filters the stored values as they are, without an sRGB conversion.
    stbir_resize_uint8_generic(image.rgba.data(), image.width, image.height, 0, out.rgba.data(), out.width, out.height, 0,
                               4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

}  // namespace velkin
