#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-hullbay/generator.h"

int main(int argc, char* argv[]) {
  hullbay::protocgen::HullbayCodeGenerator gen;
  return google::protobuf::compiler::PluginMain(argc, argv, &gen);
}
