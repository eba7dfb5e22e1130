#pragma once
// The applications to start when a user without administrator rights starts the manager: their command
// lines (UTF-8) in the configured order, as the configuration file lists them.
#include <string>
#include <utility>
#include <vector>

class TAutoStartingApps {
public:
    size_t Count() const { return FItems.size(); }
    const std::string& GetItem(size_t Index) const { return FItems.at(Index); }
    const std::vector<std::string>& Items() const { return FItems; }

    void Clear() { FItems.clear(); }
    void Add(std::string CommandLine) { FItems.push_back(std::move(CommandLine)); }
    void SetItems(std::vector<std::string> Items) { FItems = std::move(Items); }

private:
    std::vector<std::string> FItems;
};
