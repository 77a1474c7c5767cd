// Readers of the data files; a file that cannot be read ends the test run.
#include "i2c_data.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace ztest::i2c {
namespace {

// The lines of a file that are not blank or a comment.
std::vector<std::string> rows_of(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    std::vector<std::string> rows;
    // A '#' counts as a comment mark only as the first character after blanks; later in a row it
    // is data. Kept rows retain their indentation.
    for (std::string line; std::getline(in, line);) {
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#')
            rows.push_back(line);
    }
    return rows;
}

// Empty fields between separators are kept, so columns stay in place, but a trailing one is
// dropped: "a,,b" gives three parts, "a," gives one and an empty string none.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::istringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    return parts;
}

// Takes what is left of a row after its keyword, up to the first word that is not a number.
std::vector<int> numbers(std::istringstream &in)
{
    std::vector<int> v;
    for (int n; in >> n;)
        v.push_back(n);
    return v;
}

} // namespace

std::map<std::string, Layout> layouts()
{
    std::map<std::string, Layout> all;
    // Points into the map, whose elements stay put as others are added. A "layout" row has to come
    // before the rows that fill it.
    Layout *current = nullptr;
    for (const std::string &row : rows_of(ZORVO_DATA_DIR "/i2c_layouts.txt")) {
        std::istringstream in(row);
        std::string head;
        in >> head;
        if (head == "layout") {
            std::string name;
            in >> name;
            current = &all[name];
        } else if (head == "addr") {
            size_t count = 0;
            std::string sized;
            in >> count >> sized;
            // Every entry starts as null, and device rows fill in some of them. The count must
            // therefore come first: at() throws for an index outside it.
            current->addr.assign(count, std::nullopt);
            current->sized = sized == "sized";
        } else if (head == "port") {
            current->port = numbers(in);
        } else if (head == "bus") {
            current->bus = numbers(in);
        } else {
            std::string device;
            in >> device;
            // The keyword itself is the index here: "3 0-0018" puts 0-0018 in entry 3.
            current->addr.at(std::stoul(head)) = device;
        }
    }
    return all;
}

std::vector<SelectionRow> selection()
{
    std::vector<SelectionRow> rows;
    for (const std::string &row : rows_of(ZORVO_DATA_DIR "/i2c_selection.tsv")) {
        std::vector<std::string> f = split(row, '\t');
        SelectionRow r;
        for (const std::string &code : split(f.at(0), ','))
            r.subtypes.push_back(std::stoi(code));
        r.trenk = f.at(1) == "trenk";
        r.message = std::stoi(f.at(2));
        r.port = f.at(3);
        r.addr = f.at(4);
        r.bus = f.at(5);
        rows.push_back(r);
    }
    return rows;
}

std::map<int, Message> messages()
{
    // Index, level, one ignored word, then the text up to the row's last quote, so inner quotes
    // stay. Other rows are skipped.
    static const std::regex line(R"re(^(\d+) (\d+) \w+ "(.*)"$)re");
    std::map<int, Message> all;
    for (const std::string &row : rows_of(ZORVO_I2C_CATALOGUE)) {
        std::smatch m;
        if (std::regex_match(row, m, line))
            all[std::stoi(m[1])] = {std::stoi(m[2]), m[3]};
    }
    return all;
}

std::vector<Unit> units()
{
    std::vector<Unit> all;
    for (const std::string &row : rows_of(ZORVO_DATA_DIR "/power_fan_units.tsv")) {
        std::vector<std::string> f = split(row, '\t');
        Unit u{f.at(0), f.at(1), {}};
        if (u.form == "code") {
            for (const std::string &byte : split(f.at(2), ' '))
                u.value.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
        } else if (u.form == "text") {
            u.value.assign(f.at(2).begin(), f.at(2).end());
            // The terminating zero belongs to the value, so "AB" gives three bytes to compare.
            u.value.push_back(0);
        } else {
            // With any other form the third field is a decimal length, and the value is that many
            // zero bytes.
            u.value.assign(std::stoul(f.at(2)), 0);
        }
        all.push_back(u);
    }
    return all;
}

} // namespace ztest::i2c
