// A small process for the tests of port and process inspection.
//
//   listen <address>:<port>...   listens on each (SO_REUSEPORT, so two processes can share a
//                                port), prints "ready" and waits to be killed
//   report <file>                writes its process id, parent, session and open descriptors
//                                (with their targets) to the file, then waits to be killed

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "listen") {
    std::vector<int> sockets;
    for (int i = 2; i < argc; ++i) {
      const std::string spec = argv[i];
      const auto colon = spec.rfind(':');
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<unsigned short>(std::stoi(spec.substr(colon + 1))));
      if (inet_pton(AF_INET, spec.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        return 3;
      }
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(fd, 16) != 0) {
        std::perror("listen");
        return 4;
      }
      sockets.push_back(fd);
    }
    std::cout << "ready" << std::endl;
  } else if (mode == "report") {
    std::string fds;
    DIR* folder = opendir("/proc/self/fd");
    const int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) {
        continue;
      }
      char target[4096] = {};
      const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      fds += name + "=" + std::string(target, length > 0 ? length : 0) + "\n";
    }
    closedir(folder);
    const std::string file = argv[2];
    {
      std::ofstream out(file + ".tmp");
      out << "pid " << getpid() << "\nppid " << getppid() << "\nsid " << getsid(0) << "\n" << fds;
    }
    std::rename((file + ".tmp").c_str(), file.c_str());
  } else {
    return 2;
  }
  for (;;) {
    pause();
  }
}
