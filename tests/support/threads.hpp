#pragma once
// How many of this process's threads carry a name, as tools such as top show
// it (/proc/self/task/*/comm). Linux only.

#include <dirent.h>

#include <fstream>
#include <string>

namespace qel::ipc::testing {

inline int threads_named(const std::string& wanted) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name == wanted ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

}  // namespace qel::ipc::testing
