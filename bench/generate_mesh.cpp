// Writes a regular height-field grid of a given number of triangles in the
// formats the conversion benchmark reads. It deliberately uses nothing of the
// scene-graph library: the benchmark's input must not depend on the code it
// measures, and a bug in our writers must not make our readers look good.
//
// Usage: generate_mesh [--scan] TRIANGLES OUTPUT_PREFIX [FORMAT...]
// --scan: an irregular mesh as a scanner gives it: vertices jittered off the
//         grid with fine noise in the height, triangles in a scattered order
//         and diagonals that flip from quad to quad.
// Formats: stl (binary), stl-ascii (written as PREFIX_ascii.stl), ply (binary
//          little endian), off (ASCII), obj (v + f),
//          obj-full (v, vt, vn, f a/b/c; written as PREFIX_full.obj), glb,
//          dae (COLLADA, one mesh), 3ds (bands of rows: 3DS counts are 16-bit).
// Without formats, all of them are written.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The 3DS writer depends on this too, as Output::value copies a number's bytes as they lie in
// memory.
static_assert(std::endian::native == std::endian::little,
              "binary STL, PLY and GLB are written straight from memory");

namespace {

// Holds only the dimensions; positions, normals and triangles are worked out on each call. The
// mesh itself therefore takes no memory, and the writers can walk it as often as they need and get
// the same values.
struct Grid {
    uint32_t columns = 0;  // quads along x
    uint32_t rows = 0;     // quads along y
    // Must equal the number of visits forEachTriangle makes, because the writers put it in file
    // headers before the triangles themselves.
    uint64_t triangles = 0;
    float cell = 0;

    // The cast widens the first factor, so the product is formed in 64 bits.
    uint64_t vertexCount() const { return static_cast<uint64_t>(columns + 1) * (rows + 1); }
    bool scan = false;

    // Rows follow one another, columns + 1 vertices each. The STL writers undo this with % and /:
    // with 3 columns, index(2, 1) is 6, and 6 % 4 = 2, 6 / 4 = 1.
    uint32_t index(uint32_t i, uint32_t j) const { return j * (columns + 1) + i; }

    // A fixed pseudo-random number in [0, 1) for each (i, j, salt).
    static float noise(uint32_t i, uint32_t j, uint32_t salt)
    {
        // The result depends on the arguments alone. A vertex reached again from another triangle,
        // or for another format, must land on the same spot, or the mesh would tear.
        uint64_t h = (uint64_t(i) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(j) * 0xC2B2AE3D27D4EB4Full) ^
                     (uint64_t(salt) * 0x165667B19E3779F9ull);
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        // The top 24 bits fit a float exactly, so the largest result is just below 1 and is never
        // rounded up to it.
        return static_cast<float>(h >> 40) / static_cast<float>(1ull << 24);
    }

    // The height varies in both directions so that a reader that gets the
    // normals wrong shows it, and no two neighbouring facets are coplanar.
    float height(float x, float y) const
    {
        // normal() contains the derivatives of this formula; a change here needs the matching
        // change there.
        return 0.05f * std::sin(18.85f * x) * std::cos(12.57f * y) + 0.02f * std::sin(40.0f * (x + y));
    }

    void position(uint32_t i, uint32_t j, float out[3]) const
    {
        out[0] = static_cast<float>(i) * cell;
        out[1] = static_cast<float>(j) * cell;
        if (scan) {
            // The shift is at most 0.3 of a cell either way, so neighbours in a row keep their
            // order in x and stay about 0.4 of a cell apart or more.
            out[0] += (noise(i, j, 1) - 0.5f) * 0.6f * cell;
            out[1] += (noise(i, j, 2) - 0.5f) * 0.6f * cell;
        }
        // Taken at the shifted x and y, so a jittered vertex still lies on the surface until the
        // small height noise, at most 0.001 either way, is added.
        out[2] = height(out[0], out[1]);
        if (scan)
            out[2] += (noise(i, j, 3) - 0.5f) * 0.002f;
    }

    // Gives the unit normal of the smooth surface at the unshifted grid point, with or without
    // scan.
    void normal(uint32_t i, uint32_t j, float out[3]) const
    {
        float x = static_cast<float>(i) * cell, y = static_cast<float>(j) * cell;
        // dx and dy are the slopes of height() along x and y, and (-dx, -dy, 1) is perpendicular
        // to the surface. At the origin they are 1.7425 and 0.8, the length is about 2.162 and the
        // normal about (-0.806, -0.370, 0.462).
        float dx = 0.05f * 18.85f * std::cos(18.85f * x) * std::cos(12.57f * y) +
                   0.02f * 40.0f * std::cos(40.0f * (x + y));
        float dy = -0.05f * 12.57f * std::sin(18.85f * x) * std::sin(12.57f * y) +
                   0.02f * 40.0f * std::cos(40.0f * (x + y));
        // At least 1 because of the constant term, so the divisions below cannot fail.
        float length = std::sqrt(dx * dx + dy * dy + 1.0f);
        out[0] = -dx / length;
        out[1] = -dy / length;
        out[2] = 1.0f / length;
    }

    // Visits in the order of index(), i fastest. The indexed formats number vertices by their
    // place in the file, so changing this order would break their faces.
    template <typename Visit>
    void forEachVertex(Visit visit) const
    {
        for (uint32_t j = 0; j <= rows; ++j)
            for (uint32_t i = 0; i <= columns; ++i)
                visit(i, j);
    }

    // Two triangles per quad, counter-clockwise seen from +z.
    template <typename Visit>
    void forEachTriangle(Visit visit) const
    {
        uint64_t quads = uint64_t(columns) * rows;
        // A step coprime with the count visits every quad once, scattered.
        uint64_t step = 1;
        // The search starts beyond half the count and ends at the first coprime step. For 10
        // quads, 7924, 7925 and 7926 share a factor with 10 and 7927 does not; the quads then come
        // as 0, 7, 4, 1, 8, 5, 2, 9, 6, 3.
        if (scan) {
            step = quads / 2 + 7919;
            while (std::gcd(step, quads) != 1)
                ++step;
        }
        // Without scan the step stays 1 and the quads come row by row.
        for (uint64_t n = 0, q = 0; n < quads; ++n, q = (q + step) % quads) {
            uint32_t i = uint32_t(q % columns), j = uint32_t(q / columns);
            // a is the corner at the lowest x and y; b, c and d follow counter-clockwise.
            uint32_t a = index(i, j), b = index(i + 1, j), c = index(i + 1, j + 1), d = index(i, j + 1);
            // Salt 4 is not used by position(), so the choice of diagonal does not follow the
            // jitter. About half the quads are cut from b to d, the others from a to c.
            if (scan && noise(i, j, 4) < 0.5f) {
                visit(a, b, d);
                visit(b, c, d);
            } else {
                visit(a, b, c);
                visit(a, c, d);
            }
        }
    }
};

// The most square grid whose quads give exactly the requested count; a count
// with no divisor near its square root gives a long strip, which is still a
// valid benchmark input.
Grid makeGrid(uint64_t triangles)
{
    // An odd count is rounded up to whole quads: 7 triangles become 4 quads, which is 8 triangles.
    uint64_t quads = (triangles + 1) / 2;
    uint64_t columns = static_cast<uint64_t>(std::sqrt(static_cast<double>(quads)));
    // Walks down from the square root to the nearest divisor, stopping at 1 at the latest. 20
    // triangles are 10 quads: 3 does not divide 10, 2 does, giving 2 columns and 5 rows. 7 quads
    // end as 1 column of 7.
    while (columns > 1 && quads % columns != 0)
        --columns;
    Grid grid;
    grid.columns = static_cast<uint32_t>(std::max<uint64_t>(columns, 1));
    grid.rows = static_cast<uint32_t>(quads / grid.columns);
    grid.triangles = 2ull * grid.columns * grid.rows;
    // The longer side measures 1, whatever the count; 2 by 5 quads have cells of 0.2.
    grid.cell = 1.0f / static_cast<float>(std::max(grid.columns, grid.rows));
    return grid;
}

// Buffered output with number formatting that does not go through locales;
// iostreams would make the generator slower than some of the readers it feeds.
class Output {
public:
    // A failure to open, write or close ends the program with status 1, so the writers check no
    // results.
    explicit Output(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb"))
    {
        if (!file_) {
            std::fprintf(stderr, "generate_mesh: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(1);
        }
        buffer_.reserve(capacity);
    }
    // The buffer must reach the stream before it is closed. The result of fclose matters because
    // stdio may hold data back and meet a full disk only here.
    ~Output()
    {
        flush();
        if (std::fclose(file_) != 0) {
            std::fprintf(stderr, "generate_mesh: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
            std::exit(1);
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Data is appended first and written out once the buffer has reached its capacity, so a large
    // piece may take it beyond that for a moment.
    void bytes(const void* data, size_t size)
    {
        const char* p = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), p, p + size);
        if (buffer_.size() >= capacity)
            flush();
    }
    // The type of the argument decides how many bytes go into the file, hence the casts and
    // explicit types at the calls.
    template <typename T>
    void value(T v) { bytes(&v, sizeof v); }
    void text(std::string_view s) { bytes(s.data(), s.size()); }
    // Writes the shortest text that reads back as the same float; that always fits in 32
    // characters.
    void number(float v)
    {
        char tmp[32];
        auto result = std::to_chars(tmp, tmp + sizeof tmp, v);
        bytes(tmp, static_cast<size_t>(result.ptr - tmp));
    }
    // The largest value has 20 digits. A 32-bit argument must be cast to uint64_t first, since the
    // call would otherwise be ambiguous between this overload and the float one.
    void number(uint64_t v)
    {
        char tmp[24];
        auto result = std::to_chars(tmp, tmp + sizeof tmp, v);
        // The clamp changes nothing but lets GCC 12 see the copy stays in tmp.
        bytes(tmp, std::min(sizeof tmp, static_cast<size_t>(result.ptr - tmp)));
    }
    // "keyword x y z\n" for OBJ's v, vt and vn lines.
    void line(std::string_view keyword, std::span<const float> values)
    {
        // An empty keyword leaves the line starting with a space, which the COLLADA writer makes
        // use of.
        text(keyword);
        for (float v : values) {
            text(" ");
            number(v);
        }
        text("\n");
    }
    void flush()
    {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            std::fprintf(stderr, "generate_mesh: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
            std::exit(1);
        }
        // Clearing keeps the memory, so the buffer is not allocated anew for each block.
        buffer_.clear();
    }

private:
    static constexpr size_t capacity = 1 << 22;
    std::string path_;
    std::FILE* file_;
    std::vector<char> buffer_;
};

// Writes 12 bytes per vertex without padding, in index order, as both the PLY header and the GLB
// buffer layout expect.
void writePositions(const Grid& grid, Output& out)
{
    grid.forEachVertex([&](uint32_t i, uint32_t j) {
        float p[3];
        grid.position(i, j, p);
        out.bytes(p, sizeof p);
    });
}

// STL has no shared vertices: after the 80-byte header and the 4-byte count, each facet takes 50
// bytes, 12 for the normal, 36 for the corners and 2 for the attribute field. 8 triangles make 484
// bytes.
void writeStl(const Grid& grid, const std::string& path)
{
    Output out(path);
    char header[80] = {};
    // The text must not begin with "solid", by which many readers recognise an ASCII STL.
    std::snprintf(header, sizeof header, "benchmark grid %ux%u", grid.columns, grid.rows);
    out.bytes(header, sizeof header);
    out.value(static_cast<uint32_t>(grid.triangles));
    uint32_t width = grid.columns + 1;
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        float p[3][3];
        grid.position(a % width, a / width, p[0]);
        grid.position(b % width, b / width, p[1]);
        grid.position(c % width, c / width, p[2]);
        float u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        float v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        // The cross product of the two edges from the first corner, which points to the side where
        // the corners run counter-clockwise.
        float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A facet without area gets a zero normal instead of a division by zero.
        for (float& x : n)
            x = length > 0 ? x / length : 0;
        out.bytes(n, sizeof n);
        out.bytes(p, sizeof p);
        out.value(static_cast<uint16_t>(0));
    });
}

// The same facets as text, with the facet normal left at zero as many
// exporters do: a reader recomputes it.
void writeAsciiStl(const Grid& grid, const std::string& path)
{
    Output out(path);
    out.text("solid benchmark_grid\n");
    uint32_t width = grid.columns + 1;
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        out.text("facet normal 0 0 0\nouter loop\n");
        for (uint32_t corner : {a, b, c}) {
            float p[3];
            grid.position(corner % width, corner / width, p);
            out.line("vertex", p);
        }
        out.text("endloop\nendfacet\n");
    });
    out.text("endsolid benchmark_grid\n");
}

void writeOff(const Grid& grid, const std::string& path)
{
    Output out(path);
    out.text("OFF\n");
    out.number(grid.vertexCount());
    out.text(" ");
    out.number(grid.triangles);
    // The third count is that of the edges, which OFF allows to be left at 0.
    out.text(" 0\n");
    grid.forEachVertex([&](uint32_t i, uint32_t j) {
        float p[3];
        grid.position(i, j, p);
        // Written out by hand because line() would put a space before the first number.
        out.number(p[0]);
        out.text(" ");
        out.number(p[1]);
        out.text(" ");
        out.number(p[2]);
        out.text("\n");
    });
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        out.text("3");
        for (uint32_t corner : {a, b, c}) {
            out.text(" ");
            out.number(static_cast<uint64_t>(corner));
        }
        out.text("\n");
    });
}

void writePly(const Grid& grid, const std::string& path)
{
    Output out(path);
    out.text("ply\nformat binary_little_endian 1.0\ncomment benchmark grid\nelement vertex ");
    out.number(grid.vertexCount());
    out.text("\nproperty float x\nproperty float y\nproperty float z\nelement face ");
    out.number(grid.triangles);
    // The data starts right after this newline. The types named here fix each face record at 13
    // bytes: one count byte and three 4-byte indices.
    out.text("\nproperty list uchar int vertex_indices\nend_header\n");
    writePositions(grid, out);
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        out.value(static_cast<uint8_t>(3));
        // The conversion to signed loses nothing, because main refuses grids with more than
        // INT32_MAX vertices.
        int32_t face[3] = {static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c)};
        out.bytes(face, sizeof face);
    });
}

void writeObj(const Grid& grid, const std::string& path, bool full)
{
    Output out(path);
    out.text("# benchmark grid\no grid\n");
    grid.forEachVertex([&](uint32_t i, uint32_t j) {
        float p[3];
        grid.position(i, j, p);
        out.line("v", p);
    });
    if (full) {
        grid.forEachVertex([&](uint32_t i, uint32_t j) {
            // Runs from 0 to 1 across the grid in both directions; neither divisor is 0, as
            // makeGrid gives at least one column and one row.
            float uv[2] = {static_cast<float>(i) / static_cast<float>(grid.columns),
                           static_cast<float>(j) / static_cast<float>(grid.rows)};
            out.line("vt", uv);
        });
        grid.forEachVertex([&](uint32_t i, uint32_t j) {
            float n[3];
            grid.normal(i, j, n);
            out.line("vn", n);
        });
    }
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        out.text("f");
        for (uint32_t index : {a, b, c}) {
            // OBJ counts from 1. The vt and vn lists have the length and order of the v list, so
            // one number serves all three: vertex 5 becomes 6/6/6.
            uint64_t oneBased = static_cast<uint64_t>(index) + 1;
            out.text(" ");
            out.number(oneBased);
            if (full) {
                out.text("/");
                out.number(oneBased);
                out.text("/");
                out.number(oneBased);
            }
        }
        out.text("\n");
    });
}

// Uses the same shortest form as Output::number, so the bounds in the JSON read back as exactly
// the floats stored in the buffer.
std::string jsonNumber(float v)
{
    char tmp[32];
    auto result = std::to_chars(tmp, tmp + sizeof tmp, v);
    return std::string(tmp, result.ptr);
}

// One mesh with positions, normals and 32-bit indices in one embedded buffer.
void writeGlb(const Grid& grid, const std::string& path)
{
    uint64_t vertices = grid.vertexCount();
    // Three floats or three 32-bit indices are 12 bytes. Two triangles with 4 vertices take 48 for
    // positions, 48 for normals and 24 for indices, 120 in all.
    uint64_t positionBytes = vertices * 12, indexBytes = grid.triangles * 12;
    uint64_t binaryBytes = 2 * positionBytes + indexBytes;  // each part is a multiple of 4

    // glTF demands the bounds of the positions, and the JSON stands before the data, so the
    // vertices are walked once in advance.
    float lo[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, hi[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    grid.forEachVertex([&](uint32_t i, uint32_t j) {
        float p[3];
        grid.position(i, j, p);
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    });

    std::string n = std::to_string(vertices);
    // The three views start at 0, positionBytes and 2 * positionBytes; the writing order below
    // must stay positions, normals, indices to match. The index accessor counts single indices,
    // three per triangle.
    std::string json =
        R"({"asset":{"version":"2.0","generator":"generate_mesh"},"scene":0,"scenes":[{"nodes":[0]}],)"
        R"("nodes":[{"mesh":0,"name":"grid"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"indices":2,"mode":4}]}],)"
        R"("buffers":[{"byteLength":)" + std::to_string(binaryBytes) + "}],"
        R"("bufferViews":[)"
        R"({"buffer":0,"byteOffset":0,"byteLength":)" + std::to_string(positionBytes) + R"(,"target":34962},)"
        R"({"buffer":0,"byteOffset":)" + std::to_string(positionBytes) + R"(,"byteLength":)" +
        std::to_string(positionBytes) + R"(,"target":34962},)"
        R"({"buffer":0,"byteOffset":)" + std::to_string(2 * positionBytes) + R"(,"byteLength":)" +
        std::to_string(indexBytes) + R"(,"target":34963}],)"
        R"("accessors":[)"
        R"({"bufferView":0,"componentType":5126,"count":)" + n + R"(,"type":"VEC3","min":[)" +
        jsonNumber(lo[0]) + "," + jsonNumber(lo[1]) + "," + jsonNumber(lo[2]) + R"(],"max":[)" +
        jsonNumber(hi[0]) + "," + jsonNumber(hi[1]) + "," + jsonNumber(hi[2]) + "]},"
        R"({"bufferView":1,"componentType":5126,"count":)" + n + R"(,"type":"VEC3"},)"
        R"({"bufferView":2,"componentType":5125,"count":)" + std::to_string(grid.triangles * 3) +
        R"(,"type":"SCALAR"}]})";
    // GLB chunks must end on a 4-byte boundary, and JSON is padded with spaces. This has to happen
    // before the sizes are taken.
    while (json.size() % 4 != 0)
        json += ' ';

    // 12 bytes of file header and 8 of header for each of the two chunks.
    uint64_t total = 12 + 8 + json.size() + 8 + binaryBytes;
    // The length field has 32 bits. Checking before the output is opened means that a refused size
    // leaves an existing file untouched.
    if (total > UINT32_MAX) {
        std::fprintf(stderr, "generate_mesh: %s would exceed the 4 GiB limit of a GLB file\n", path.c_str());
        std::exit(1);
    }
    Output out(path);
    out.value<uint32_t>(0x46546C67);  // "glTF"
    out.value<uint32_t>(2);
    out.value(static_cast<uint32_t>(total));
    out.value(static_cast<uint32_t>(json.size()));
    out.value<uint32_t>(0x4E4F534A);  // "JSON"
    out.text(json);
    out.value(static_cast<uint32_t>(binaryBytes));
    out.value<uint32_t>(0x004E4942);  // "BIN"
    writePositions(grid, out);
    grid.forEachVertex([&](uint32_t i, uint32_t j) {
        float v[3];
        grid.normal(i, j, v);
        out.bytes(v, sizeof v);
    });
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        uint32_t face[3] = {a, b, c};
        out.bytes(face, sizeof face);
    });
}

void writeDae(const Grid& grid, const std::string& path)
{
    Output out(path);
    std::string n = std::to_string(grid.vertexCount());
    out.text("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
             "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
             "<asset><up_axis>Z_UP</up_axis></asset>\n"
             "<library_geometries><geometry id=\"grid\"><mesh>\n<source id=\"p\"><float_array id=\"pa\" count=\"" +
             std::to_string(grid.vertexCount() * 3) + "\">\n");
    grid.forEachVertex([&](uint32_t i, uint32_t j) {
        float p[3];
        grid.position(i, j, p);
        // The numbers need only white space between them, so the leading space does no harm.
        out.line("", p);
    });
    out.text("</float_array><technique_common><accessor source=\"#pa\" count=\"" + n +
             "\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/>"
             "<param name=\"Z\" type=\"float\"/></accessor></technique_common></source>\n"
             "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>\n"
             "<triangles count=\"" + std::to_string(grid.triangles) +
             "\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>\n");
    grid.forEachTriangle([&](uint32_t a, uint32_t b, uint32_t c) {
        for (uint32_t index : {a, b, c}) {
            out.number(static_cast<uint64_t>(index));
            out.text(" ");
        }
        out.text("\n");
    });
    out.text("</p></triangles>\n</mesh></geometry></library_geometries>\n"
             "<library_visual_scenes><visual_scene id=\"s\"><node id=\"n\"><instance_geometry url=\"#grid\"/>"
             "</node></visual_scene></library_visual_scenes>\n<scene><instance_visual_scene url=\"#s\"/></scene>"
             "</COLLADA>\n");
}

// One object per band of rows, each within 3DS's 16-bit vertex and face counts.
void write3ds(const Grid& grid, const std::string& path)
{
    const uint32_t perRow = grid.columns + 1;
    // A band of r rows has perRow * (r + 1) vertices and 2 * columns * r faces, and both must stay
    // within 65535. With 100 columns the limits are 647 and 327 rows; 327 rows make 65400 faces.
    uint32_t bandRows = std::min<uint32_t>(65535 / perRow - 1, 65535 / (2 * grid.columns));
    // The first test also covers rows so wide that 65535 / perRow is 0, where the subtraction
    // above wraps round.
    if (perRow > 65535 / 2 || bandRows == 0) {
        std::fprintf(stderr, "generate_mesh: rows of %u vertices do not fit 3DS's counts\n", perRow);
        std::exit(1);
    }
    struct Band {
        uint32_t first, rows;
        std::string name;
    };
    std::vector<Band> bands;
    // The last band takes what is left: 1000 rows in bands of 327 start at 0, 327, 654 and 981,
    // the last with 19 rows.
    for (uint32_t j = 0; j < grid.rows; j += bandRows)
        bands.push_back({j, std::min(bandRows, grid.rows - j), "band" + std::to_string(bands.size())});
    // A chunk's length stands before its content and includes its 6-byte header and all nested
    // chunks, so sizes are computed ahead. A band of 2 columns and 1 row has 6 vertices and 4
    // faces: 6 + 80 + 40 = 126 bytes.
    auto meshBytes = [&](const Band& b) {
        uint64_t n = uint64_t(perRow) * (b.rows + 1), f = 2ull * grid.columns * b.rows;
        return 6 + (6 + 2 + 12 * n) + (6 + 2 + 8 * f);
    };
    // Starts with the chunk's own header; each band adds an object header, its name with the
    // closing zero, and its mesh. The example band, named band0, adds 138.
    uint64_t edit = 6;
    for (const Band& b : bands)
        edit += 6 + b.name.size() + 1 + meshBytes(b);
    Output out(path);
    auto chunk = [&](uint16_t id, uint64_t length) {
        out.value(id);
        out.value(static_cast<uint32_t>(length));
    };
    chunk(0x4D4D, 6 + 10 + edit);
    chunk(0x0002, 10);
    out.value<uint32_t>(3);
    chunk(0x3D3D, edit);
    for (const Band& b : bands) {
        chunk(0x4000, 6 + b.name.size() + 1 + meshBytes(b));
        out.bytes(b.name.c_str(), b.name.size() + 1);
        chunk(0x4100, meshBytes(b));
        uint32_t n = perRow * (b.rows + 1), f = 2 * grid.columns * b.rows;
        chunk(0x4110, 6 + 2 + 12ull * n);
        out.value(static_cast<uint16_t>(n));
        // Includes the upper border row, which the next band writes again, because objects cannot
        // share vertices.
        for (uint32_t j = b.first; j <= b.first + b.rows; ++j)
            for (uint32_t i = 0; i <= grid.columns; ++i) {
                float p[3];
                grid.position(i, j, p);
                out.bytes(p, sizeof p);
            }
        chunk(0x4120, 6 + 2 + 8ull * f);
        out.value(static_cast<uint16_t>(f));
        for (uint32_t j = 0; j < b.rows; ++j)
            for (uint32_t i = 0; i < grid.columns; ++i) {
                // Indices start at 0 in each band. With 3 vertices per row, the quad at i = 1, j =
                // 0 has a = 1 and c = 5, giving the faces 1, 2, 5 and 1, 5, 4. The fourth number
                // of each face is its flags.
                uint16_t a = uint16_t(j * perRow + i), c = uint16_t((j + 1) * perRow + i + 1);
                uint16_t first[4] = {a, uint16_t(a + 1), c, 0}, second[4] = {a, c, uint16_t(c - 1), 0};
                out.bytes(first, sizeof first);
                out.bytes(second, sizeof second);
            }
    }
}

int usage()
{
    std::fprintf(stderr,
                 "usage: generate_mesh [--scan] TRIANGLES OUTPUT_PREFIX [stl|stl-ascii|ply|obj|obj-full|off|glb|dae|3ds ...]\n");
    // Status 2 stands for bad arguments, 1 for output that could not be made.
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // The option is recognised only as the first argument; dropping it leaves the others in the
    // same places either way.
    bool scan = argc > 1 && std::string_view(argv[1]) == "--scan";
    if (scan) {
        ++argv;
        --argc;
    }
    if (argc < 3)
        return usage();
    std::string_view countText = argv[1];
    uint64_t triangles = 0;
    auto parsed = std::from_chars(countText.data(), countText.data() + countText.size(), triangles);
    // The whole text must be a number: for "10k" parsing stops at the k and the count is refused.
    // The smallest count is one quad.
    if (parsed.ec != std::errc() || parsed.ptr != countText.data() + countText.size() || triangles < 2 ||
        triangles > 1'000'000'000) {
        std::fprintf(stderr, "generate_mesh: the triangle count must be a number from 2 to 1000000000\n");
        return 2;
    }
    std::string prefix = argv[2];
    std::vector<std::string_view> formats(argv + 3, argv + argc);
    // Only these five are the default; stl-ascii, off, dae and 3ds must be asked for by name.
    if (formats.empty())
        formats = {"stl", "ply", "obj", "obj-full", "glb"};

    Grid grid = makeGrid(triangles);
    grid.scan = scan;
    // PLY's signed indices set this bound. Even a single column of 500 million quads has
    // 1000000002 vertices, which is below it.
    if (grid.vertexCount() > INT32_MAX) {
        std::fprintf(stderr, "generate_mesh: too many vertices for 32-bit indices\n");
        return 2;
    }
    // Files are written in the order given, so those before an unknown name are already complete
    // when usage ends the run.
    for (std::string_view format : formats) {
        if (format == "stl")
            writeStl(grid, prefix + ".stl");
        else if (format == "stl-ascii")
            writeAsciiStl(grid, prefix + "_ascii.stl");
        else if (format == "off")
            writeOff(grid, prefix + ".off");
        else if (format == "ply")
            writePly(grid, prefix + ".ply");
        else if (format == "obj")
            writeObj(grid, prefix + ".obj", false);
        else if (format == "obj-full")
            writeObj(grid, prefix + "_full.obj", true);
        else if (format == "glb")
            writeGlb(grid, prefix + ".glb");
        else if (format == "dae")
            writeDae(grid, prefix + ".dae");
        else if (format == "3ds")
            write3ds(grid, prefix + ".3ds");
        else
            return usage();
    }
    // Reports the counts really written, which can differ from the request: 7 triangles asked for
    // are 8 here.
    std::printf("%llu triangles, %llu vertices (%ux%u quads)\n", static_cast<unsigned long long>(grid.triangles),
                static_cast<unsigned long long>(grid.vertexCount()), grid.columns, grid.rows);
    return 0;
}
