#pragma once
// A small map from text to a value that keeps the order of insertion: the rules' indicator texts
// in the order they were tested, the back-test results in the order the symbols were tried.
// Look-ups are linear, which suits the handful to a few dozen entries these maps hold.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mvx::strategy {

template <typename V>
class OrderedMap {
public:
    using value_type = std::pair<std::string, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        for (const auto& item : items) (*this)[item.first] = item.second;
    }

    // The entry of the key, appended with a default value when missing.
    V& operator[](const std::string& key) {
        for (auto& item : items_)
            if (item.first == key) return item.second;
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    const V* find(const std::string& key) const {
        for (const auto& item : items_)
            if (item.first == key) return &item.second;
        return nullptr;
    }
    const V& at(const std::string& key) const {
        if (const V* v = find(key)) return *v;
        throw std::out_of_range("no entry " + key);
    }
    bool contains(const std::string& key) const { return find(key) != nullptr; }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<value_type> items_;
};

}  // namespace mvx::strategy
