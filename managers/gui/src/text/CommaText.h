#pragma once
// The comma text of a string list, as the program has always stored its remembered folders: items split at
// commas and at unquoted blanks and control characters; an item in double quotes keeps them, a doubled quote
// inside stands for one. Written back, an item that is empty or holds a blank, a control character, a quote or
// a comma is quoted.
#include <string>
#include <vector>

std::vector<std::string> SplitCommaText(const std::string& Text);
std::string JoinCommaText(const std::vector<std::string>& Items);
