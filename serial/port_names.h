// Ordering port names as a person reads them; shared by the port lists of
// every platform.
#pragma once

#include <string>
#include <vector>

namespace zm4 {

// Runs of digits compare by value, so ttyS2 comes before ttyS10 and COM2
// before COM10. Equal values with different zero padding fall back to plain
// order, which keeps the order total.
bool NaturalLess(const std::string& a, const std::string& b);

// Sort names with NaturalLess and drop duplicates.
void SortNatural(std::vector<std::string>& names);

}  // namespace zm4
