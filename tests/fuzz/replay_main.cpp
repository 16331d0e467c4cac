// Replays a committed corpus through a fuzz target without the fuzzer, so the
// ordinary test suite exercises every target and its oracle.
//
//   <target>_replay DIR...
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// What a target's LLVMFuzzerInitialize returns when it cannot run here.
static const int CANNOT_RUN = 77;

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize(&argc, &argv) == CANNOT_RUN) {
        const char* ci = getenv("CI");
        return ci != nullptr && strcmp(ci, "true") == 0 ? 1 : CANNOT_RUN;
    }
    int inputs = 0;
    for (int i = 1; i < argc; i++) {
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            fprintf(stderr, "cannot read corpus %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        for (const auto& name : names) {
            std::ifstream in(std::string(argv[i]) + "/" + name, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            const std::string bytes = s.str();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            inputs++;
        }
    }
    printf("%d inputs replayed, no oracle failed\n", inputs);
    return inputs > 0 ? 0 : 1;
}
