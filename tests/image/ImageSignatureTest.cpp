/*
 * Checks how image formats are recognised from their first bytes. One table pairs short
 * hand-written heads with the extension and MIME type expected, or with null where the bytes are
 * cut short or belong to something else. The second test runs the same functions over whole
 * fixture files. Both separate sniffImage, which gives null for unknown bytes, from
 * imageExtensionOf, which then answers "tga".
 */
#include "ImageFixtures.h"

#include "scenegraph/image/ImageSignature.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace osg;
using namespace imagetest;

namespace {

// The span only points into the text, which must outlive it; the table's literals do.
std::span<const UInt8> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const UInt8*>(text.data()), text.size()};
}

// The head is a string_view because many heads contain zero bytes, at which a plain C string would
// end.
struct SignatureCase {
    const char* name;
    std::string_view head;
    const char* extension;  // null when the bytes name no format
    const char* mimeType;
};
void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

using namespace std::string_view_literals;

// The sv suffix keeps the embedded zeros in the length. A \x escape swallows every hex digit that
// follows it, so a new head must not place a digit or a letter from A to F straight after one.
const SignatureCase signatureCases[] = {
    {"Png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"sv, "png", "image/png"},
    {"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "jpg", "image/jpeg"},
    {"Bmp", "BM6\0\0\0"sv, "bmp", "image/bmp"},
    {"Gif87", "GIF87a"sv, "gif", "image/gif"},
    {"Gif89", "GIF89a\x02\0"sv, "gif", "image/gif"},
    {"PnmBinary", "P6\n2 2\n255\n"sv, "pnm", "image/x-portable-anymap"},
    {"PnmAscii", "P1 2 2\n"sv, "pnm", "image/x-portable-anymap"},
    {"Jp2Box", "\0\0\0\x0CjP  \r\n\x87\n"sv, "jp2", "image/jp2"},
    {"Jp2Codestream", "\xFF\x4F\xFF\x51\0\x2F"sv, "jp2", "image/jp2"},
    {"TiffLittleEndian", "II*\0\x08\0\0\0"sv, "tif", "image/tiff"},
    {"TiffBigEndian", "MM\0*\0\0\0\x08"sv, "tif", "image/tiff"},
    {"Dds", "DDS \x7C\0\0\0"sv, "dds", "image/vnd-ms.dds"},
    {"Sgi", "\x01\xDA\x01\x01"sv, "rgb", "image/sgi"},
    {"Psd", "8BPS\0\x01"sv, "psd", "image/vnd.adobe.photoshop"},
    {"Hdr", "#?RADIANCE\n"sv, "hdr", "image/vnd.radiance"},
    {"Exr", "\x76\x2F\x31\x01\x02\0\0\0"sv, "exr", "image/x-exr"},
    {"Webp", "RIFF\x24\0\0\0WEBPVP8 "sv, "webp", "image/webp"},
    // TGA has no magic number: the first bytes of a real one say nothing.
    {"Tga", "\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x18\0"sv, nullptr, nullptr},
    {"Empty", ""sv, nullptr, nullptr},
    {"PngCutShort", "\x89PN"sv, nullptr, nullptr},
    {"JpegCutShort", "\xFF\xD8"sv, nullptr, nullptr},
    {"GifCutShort", "GIF"sv, nullptr, nullptr},
    {"TiffCutShort", "II*"sv, nullptr, nullptr},
    {"Jp2BoxCutShort", "\0\0\0\x0CjP "sv, nullptr, nullptr},
    {"WebpCutShort", "RIFF\x24\0\0\0WEB"sv, nullptr, nullptr},
    {"PnmCutShort", "P6"sv, nullptr, nullptr},
    {"OneByte", "B"sv, nullptr, nullptr},
    {"RiffOfSound", "RIFF\x24\0\0\0WAVEfmt "sv, nullptr, nullptr},
    {"PnmOfNoKnownKind", "P7\nWIDTH 2\n"sv, nullptr, nullptr},
    {"PnmWithoutSpace", "P6x"sv, nullptr, nullptr},
    {"Text", "solid cube\n"sv, nullptr, nullptr},
};

class ImageSignatureOf : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(ImageSignatureOf, NamesTheFormatTheBytesStartWith)
{
    const SignatureCase& c = GetParam();
    const ImageSignature* signature = sniffImage(bytesOf(c.head));
    if (!c.extension) {
        // The message is evaluated only when the check fails, that is, when signature is not null.
        EXPECT_EQ(signature, nullptr) << signature->extension;
        // Unknown bytes, even none at all, fall back to the one format that cannot be recognised.
        EXPECT_EQ(imageExtensionOf(bytesOf(c.head)), "tga");
        return;
    }
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->extension, c.extension);
    EXPECT_EQ(signature->mimeType, c.mimeType);
    EXPECT_EQ(imageExtensionOf(bytesOf(c.head)), c.extension);
}

INSTANTIATE_TEST_SUITE_P(Image, ImageSignatureOf, ::testing::ValuesIn(signatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

class FixtureSignature : public ::testing::TestWithParam<Fixture> {};

// The checker images were written by other programs: each is known by its
// bytes as what its name says, except the TGA, which only its name tells.
TEST_P(FixtureSignature, EveryFixtureIsKnownByItsBytes)
{
    const Fixture& f = GetParam();
    std::vector<UInt8> bytes = fixtureBytes(f);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(imageExtensionOf(bytes), f.extension);
    // The extension check above would pass for the TGA by fallback alone; this one shows that it
    // is the only fixture without a signature.
    EXPECT_EQ(sniffImage(bytes) == nullptr, std::string_view(f.extension) == "tga");
}

INSTANTIATE_TEST_SUITE_P(Image, FixtureSignature, ::testing::ValuesIn(fixtures),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
