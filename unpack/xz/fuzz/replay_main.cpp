// Replays the fuzz corpus through the fuzz target as a plain test: every
// file of the directories (or the files) given on the command line.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::string &path)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> data;
  int c;
  while ((c = fgetc(f)) != EOF)
    data.push_back(static_cast<uint8_t>(c));
  fclose(f);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "no such corpus: %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += replay_file(argv[i]);
      ++count;
      continue;
    }
    DIR *dir = opendir(argv[i]);
    while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.')
        continue;
      failures += replay_file(std::string(argv[i]) + "/" + e->d_name);
      ++count;
    }
    closedir(dir);
  }
  printf("replayed %d inputs\n", count);
  return failures != 0 || count == 0;
}
