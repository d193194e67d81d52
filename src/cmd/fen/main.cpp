#include <cstdio>

int main() {
  std::puts("0.1.1");
  return 0;
}
