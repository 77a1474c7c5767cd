// The catalogue data of the I2C layouts, the selection and the unit
// identifiers, read from the data files themselves: the tests hold the library
// to what the data says without going through the build's generator.
#ifndef ZORVO_TESTS_I2C_I2C_DATA_H
#define ZORVO_TESTS_I2C_I2C_DATA_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ztest::i2c {

struct Layout {
    std::vector<std::optional<std::string>> addr; // one per entry; empty: null
    bool sized = false;
    std::optional<std::vector<int>> port;
    std::optional<std::vector<int>> bus;
};

struct SelectionRow {
    std::vector<int> subtypes;
    bool trenk = false; // the row of the trenk chassis
    int message = -1;
    std::string port, addr, bus;
};

struct Message {
    int level = -1;
    std::string text;
};

struct Unit {
    std::string model;
    std::string form; // code, text or empty
    std::vector<unsigned char> value;
};

std::map<std::string, Layout> layouts();
std::vector<SelectionRow> selection();
std::map<int, Message> messages(); // of the layout selection's catalogue
std::vector<Unit> units();

} // namespace ztest::i2c

#endif
