// A simulated chassis of a test's own: a temporary ZORVO_CHASSIS_DIR that the
// test fills item by item and that is removed again at the end.
#ifndef ZORVO_TESTS_SUPPORT_CHASSIS_DIR_H
#define ZORVO_TESTS_SUPPORT_CHASSIS_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ztest {

class ChassisDir {
public:
    // The board sits one level below a root of its own, so that a test can
    // plant files just outside it.
    ChassisDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zchassis-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        path_ = root_ / "board";
        std::filesystem::create_directory(path_);
        setenv("ZORVO_CHASSIS_DIR", path_.c_str(), 1);
    }
    ~ChassisDir()
    {
        unsetenv("ZORVO_CHASSIS_DIR");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ChassisDir(const ChassisDir &) = delete;
    ChassisDir &operator=(const ChassisDir &) = delete;

    // Writes `item` (e.g. "board/subtype", "hwprop/etc/image/type") as one line.
    void set(const std::string &item, const std::string &value) { write(item, value + "\n"); }
    // Writes `item` byte for byte.
    void write(const std::string &item, const std::string &bytes) { write_file(path_ / item, bytes); }
    // Writes `rel` beside the board, under the root.
    void write_outside(const std::string &rel, const std::string &bytes) { write_file(root_ / rel, bytes); }
    void mkdir(const std::string &item) { std::filesystem::create_directories(path_ / item); }
    // Removes an item, or a folder of items.
    void remove(const std::string &item) { std::filesystem::remove_all(path_ / item); }
    // Makes every read of `item` fail with `code` ("hwprop" for opening the store).
    void fault(const std::string &item, int code) { set(item + ".errno", std::to_string(code)); }

    // The board of a platform family's detection: subtype, image type, vtype.
    void board(const std::string &subtype, const std::string &image_type = "", const std::string &vtype = "")
    {
        set("board/subtype", subtype);
        if (!image_type.empty())
            set("hwprop/etc/image/type", image_type);
        if (!vtype.empty())
            set("board/vtype", vtype);
    }

    const std::filesystem::path &path() const { return path_; }
    const std::filesystem::path &root() const { return root_; }

private:
    static void write_file(const std::filesystem::path &p, const std::string &bytes)
    {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::filesystem::path root_, path_;
};

} // namespace ztest

#endif
