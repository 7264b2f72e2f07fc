// Storage media of the log tree.
#pragma once

class StorageManager {
 public:
  enum MediaType {
    MT_INTERNAL = 0,
    MT_EXTERNAL = 1,
    MT_CURRENT = 2,  // whichever medium is in use
  };
};
