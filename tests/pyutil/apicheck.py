"""What the Python test clients share: the API's message classes, read from
its descriptor set (so that a client needs grpcio and protobuf alone, no
generated modules), and the list of failed checks that a client reports
before it exits.

A client beside another test directory finds this module with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../pyutil"))
"""
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

# What failed, in the order the checks ran; a client exits non-zero when it
# is not empty.
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def load_pool(path):
    """The descriptor set at path: its pool, its files, and a function from a
    message's full name to its class."""
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    factory = message_factory.MessageFactory(pool)
    return pool, fds, lambda name: factory.GetPrototype(pool.FindMessageTypeByName(name))


def load(path):
    """A function from a message's full name to its class."""
    return load_pool(path)[2]
