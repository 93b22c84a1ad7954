/*
 * Orders names by walking both strings together and comparing digit runs as numbers; the sort uses
 * that order and then drops neighbours that are equal.
 */
#include "serial/port_names.h"

#include <algorithm>

#include "serial/text.h"

namespace zm4 {

using text::IsDigit;

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && IsDigit(a[ie])) ++ie;
            while (je < b.size() && IsDigit(b[je])) ++je;
            // The last digit stays, so "0" and "00" both give "0". Without zeros a longer run is
            // the larger number, and equal lengths compare as text, so no run can overflow an
            // integer.
            size_t iz = i, jz = j;  // skip leading zeros
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            const size_t ilen = ie - iz, jlen = je - jz;
            if (ilen != jlen) return ilen < jlen;
            const int c = a.compare(iz, ilen, b, jz, jlen);
            if (c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if (i < a.size() || j < b.size()) return j < b.size();
    return a < b;
}

void SortNatural(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), NaturalLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace zm4
