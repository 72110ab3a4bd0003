# Wire format of a compiled ZOR application package, schema version 2.
#
# A package file holds one message whose root is an Application. Fields are
# numbered in declaration order, with no unions or groups, so the place of every
# field follows from this order and its type; do not reorder, insert or retype.
@0xa3b04f91f33c5982;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zor::package::wire");

enum BlobCodec @0xce9a973910ec71dc {
  raw @0;   # stored as they are
  zstd @1;  # one zstd frame
}

struct Application @0xcf450dc3711a9435 {
  schemaVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  blobs @5 :List(Blob);
  tiles @6 :List(TileImage);
  inputs @7 :List(Binding);
  outputs @8 :List(Binding);
  weights @9 :List(Binding);
  hostExchange @10 :HostExchange;
  entryPoints @11 :List(EntryPoint);
  buildDigest @12 :Data;
  deviceConfigWrites @13 :List(DeviceConfigWrite);
}

struct Blob @0x9331f9097c23a79e {
  sha256 @0 :Data;
  uncompressedSize @1 :UInt64;
  codec @2 :BlobCodec;
  data @3 :Data;
}

struct TileImage @0xc7a3aef85ce0c431 {
  physicalTile @0 :UInt32;
  entryPoint @1 :UInt32;
  segments @2 :List(Segment);
  commandAddress @3 :UInt32;
  diagnosticAddress @4 :UInt32;
}

struct Segment @0xeaa94663f6911454 {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  blobIndex @2 :UInt32;
  blobOffset @3 :UInt64;
  fileSize @4 :UInt32;
  flags @5 :UInt32;
}

struct Binding @0xa56fecfa0c0e702f {
  name @0 :Text;
  dtype @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice @0x93b77d0bebc33fa5 {
  tile @0 :UInt32;
  tileAddress @1 :UInt32;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange @0xcb5cdae6c93e23d2 {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachOrder @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage @0xbdcc2d6f28d9dec0 {
  index @0 :UInt32;
  size @1 :UInt64;
}

struct HostCall @0xef97183519a576dd {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  inputs @3 :List(HostSlice);
  outputs @4 :List(HostSlice);
  invocations @5 :UInt32 = 1;
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice @0xa477d65463d3074b {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct EntryPoint @0xdcea5ced83c93bb5 {
  name @0 :Text;
  command @1 :UInt32;
  externalSyncs @2 :UInt32;
}

struct DeviceConfigWrite @0xad29fc9fc805a5c7 {
  offset @0 :UInt32;
  value @1 :UInt32;
}
