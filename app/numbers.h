// Numbers in the window as people read and type them. What the window
// shows follows no locale ('.' as the decimal point, whatever the user's);
// what a user types may be in the user's locale or in the C locale.
#pragma once

#include <QString>
#include <string>

// value with `decimals` decimals as the C locale writes it; a value that
// rounds to zero reads 0, never -0.
std::string NumberText(double value, int decimals);
QString FixedText(double value, int decimals);

// A number typed by a user: "30,5" and "30.5" alike (the user's locale and
// the C locale), blanks around it allowed, group separators not (a
// thousands separator read as a decimal point would make 305 of 30,5). False
// for anything else, and for what is not finite.
bool ReadNumber(const QString& text, double& value);
