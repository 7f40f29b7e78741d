// The AVL tree over the areas of a space, ordered by their ends. Areas never overlap, so one may
// grow or shrink in place without disturbing the order.

#include "areas.h"

#include <algorithm>

namespace {

using area_link = vm_area_struct* vm_area_struct::*;

constexpr area_link LEFT = &vm_area_struct::tree_left;
constexpr area_link RIGHT = &vm_area_struct::tree_right;

int height_of(const vm_area_struct* node)
{
    return node ? node->tree_height : 0;
}

void update_height(vm_area_struct& node)
{
    int below = std::max(height_of(node.tree_left), height_of(node.tree_right));
    node.tree_height = static_cast<s16>(below + 1);
}

// Lifts the child on the side `up` into the place of its parent.
void rotate(vm_area_struct*& place, area_link up, area_link down)
{
    vm_area_struct& parent = *place;
    vm_area_struct& child = *(parent.*up);
    parent.*up = std::exchange(child.*down, &parent);
    place = &child;
    update_height(parent);
    update_height(child);
}

void level_if_heavy(vm_area_struct*& place, area_link heavy, area_link light)
{
    vm_area_struct*& child = place->*heavy;
    if (height_of(child) <= height_of(place->*light) + 1)
        return;
    if (height_of(child->*light) > height_of(child->*heavy))
        rotate(child, light, heavy);
    rotate(place, heavy, light);
}

// The links that a search has followed down from the root.
class tree_path {
public:
    // Passes the node that `place` points at, and returns its link on that side.
    vm_area_struct** descend(vm_area_struct** place, area_link side)
    {
        places_[depth_++] = place;
        return &((*place)->*side);
    }

    // The link that holds `area`, or the empty one where it belongs.
    vm_area_struct** find(vm_area_struct*& root, const vm_area_struct& area)
    {
        vm_area_struct** place = &root;
        while (*place && *place != &area)
            place = descend(place, area.end < (*place)->end ? LEFT : RIGHT);
        return place;
    }

    // For when a link on the path has moved to another node.
    void replace(vm_area_struct** old_place, vm_area_struct** new_place)
    {
        std::replace(places_, places_ + depth_, old_place, new_place);
    }

    void rebalance()
    {
        while (depth_ > 0) {
            vm_area_struct*& place = *places_[--depth_];
            int old_height = place->tree_height;
            update_height(*place);
            level_if_heavy(place, LEFT, RIGHT);
            level_if_heavy(place, RIGHT, LEFT);
            if (place->tree_height == old_height)
                return;
        }
    }

private:
    static constexpr unsigned max_height = 42;

    vm_area_struct** places_[max_height];
    unsigned depth_ = 0;
};

} // namespace

area_neighbours search_area_tree(vm_area_struct* node, address_t address)
{
    area_neighbours found{};
    while (node) {
        if (node->end > address)
            found.above = std::exchange(node, node->tree_left);
        else
            found.below = std::exchange(node, node->tree_right);
    }
    return found;
}

void area_tree_insert(vm_area_struct*& root, vm_area_struct& area)
{
    area.tree_left = area.tree_right = nullptr;
    area.tree_height = 1;

    tree_path path;
    *path.find(root, area) = &area;
    path.rebalance();
}

void area_tree_remove(vm_area_struct*& root, vm_area_struct& area)
{
    tree_path path;
    vm_area_struct** place = path.find(root, area);
    if (!area.tree_left) {
        *place = area.tree_right;
    } else {
        vm_area_struct** last = path.descend(place, LEFT);
        while ((*last)->tree_right)
            last = path.descend(last, RIGHT);

        vm_area_struct& heir = *std::exchange(*last, (*last)->tree_left);
        heir.tree_left = area.tree_left;
        heir.tree_right = area.tree_right;
        heir.tree_height = area.tree_height;
        *place = &heir;
        path.replace(&area.tree_left, &heir.tree_left);
    }
    path.rebalance();
}

void rebuild_area_tree(mm_struct& mm)
{
    mm.area_tree = nullptr;
    for (vm_area_struct& area : mm.areas)
        area_tree_insert(mm.area_tree, area);
}
