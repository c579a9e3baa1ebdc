"""A connection to a Corvane server: one Session stream, its calls and the proxies of its objects."""

import itertools
import queue
import threading
import weakref

import grpc

from . import corvane_pb2 as pb
from ._variant import VT, ByRef, from_wire, to_wire

DEFAULT_PORT = 8211
DISPATCH_METHOD = 1
DISPATCH_PROPERTYGET = 2
DISPATCH_PROPERTYPUT = 4
RPC_E_DISCONNECTED = 0x80010108
_DISCONNECTED_TEXT = "The object invoked has disconnected from its clients."
_SESSION = "/corvane.wire.Corvane/Session"
_MAX_MESSAGE = 256 * 1024 * 1024


class ConnectError(ConnectionError):
    """The server could not be reached, or refused the connection."""


class ComError(Exception):
    """A failed call: hresult (unsigned 32-bit), description, source, iid, help file and context."""

    def __init__(self, hresult, description, source="", iid="", help_file="", help_context=0):
        super().__init__(description)
        self.hresult = hresult & 0xFFFFFFFF
        self.description = description
        self.source = source
        self.iid = iid
        self.help_file = help_file
        self.help_context = help_context

    def __str__(self):
        return "%s (0x%08X)" % (self.description, self.hresult)


def _fault_error(fault):
    return ComError(fault.hresult, fault.description, fault.source, fault.iid, fault.help_file,
                    fault.help_context)


class _Pending:
    __slots__ = ("event", "answer")

    def __init__(self):
        self.event = threading.Event()
        self.answer = None


_STOP = object()


class Connection:
    """One session with a server. Use connect() to make one; close() (or the
    with-block) ends it, and the server releases every object it held for it."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, tls=False, root_ca=None, cert=None, key=None,
                 server_name=None, timeout=10.0, keepalive=30.0):
        self.endpoint = "[%s]:%d" % (host, port) if ":" in host and not host.startswith("[") else "%s:%d" % (host, port)
        options = [("grpc.max_receive_message_length", _MAX_MESSAGE),
                   ("grpc.max_send_message_length", _MAX_MESSAGE),
                   ("grpc.use_local_subchannel_pool", 1)]
        if tls or root_ca or cert:
            def read(path):
                if not path:
                    return None
                with open(path, "rb") as f:
                    return f.read()
            creds = grpc.ssl_channel_credentials(read(root_ca), read(key), read(cert))
            if server_name:
                options.append(("grpc.ssl_target_name_override", server_name))
            self._channel = grpc.secure_channel(self.endpoint, creds, options)
        else:
            self._channel = grpc.insecure_channel(self.endpoint, options)
        try:
            grpc.channel_ready_future(self._channel).result(timeout=timeout)
        except grpc.FutureTimeoutError:
            self._channel.close()
            raise ConnectError("Cannot connect to %s: the server did not accept the connection in time"
                               % self.endpoint) from None
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._pending = {}
        self._lost = False
        self._closed = threading.Event()
        self._requests = queue.Queue()
        self._last_write = 0.0
        call = self._channel.stream_stream(_SESSION, request_serializer=pb.ClientMessage.SerializeToString,
                                           response_deserializer=pb.ServerMessage.FromString)
        self._responses = call(iter(self._requests.get, _STOP))
        self._reader = threading.Thread(target=self._read, name="corvane-reader", daemon=True)
        self._reader.start()
        self._keepalive = None
        if keepalive:
            self._keepalive = threading.Thread(target=self._keep_alive, args=(keepalive,),
                                               name="corvane-keepalive", daemon=True)
            self._keepalive.start()

    # -- the session

    def _send(self, msg):
        self._requests.put(msg)

    def _read(self):
        try:
            for msg in self._responses:
                with self._lock:
                    p = self._pending.pop(msg.call_id, None)
                if p is not None:
                    p.answer = msg
                    p.event.set()
        except grpc.RpcError:
            pass
        finally:
            with self._lock:
                self._lost = True
                pending, self._pending = self._pending, {}
            for p in pending.values():
                p.event.set()

    def _keep_alive(self, interval):
        while not self._closed.wait(interval):
            with self._lock:
                if self._lost:
                    return
            msg = pb.ClientMessage(call_id=next(self._ids))
            msg.keep_alive.SetInParent()
            self._send(msg)

    def _call(self, msg):
        msg.call_id = next(self._ids)
        p = _Pending()
        with self._lock:
            if self._lost:
                raise ComError(RPC_E_DISCONNECTED, _DISCONNECTED_TEXT)
            self._pending[msg.call_id] = p
        self._send(msg)
        p.event.wait()
        if p.answer is None:
            raise ComError(RPC_E_DISCONNECTED, _DISCONNECTED_TEXT)
        if p.answer.HasField("fault"):
            raise _fault_error(p.answer.fault)
        return p.answer.result

    def _release(self, handle):
        with self._lock:
            if self._lost:
                return
        msg = pb.ClientMessage()
        msg.release.objects.add(object=handle, count=1)
        self._send(msg)

    def _decode(self, value):
        return from_wire(value, lambda handle, vt: Dispatch(self, handle, vt))

    def _encode(self, value, target):
        def handle_of(obj):
            if isinstance(obj, Dispatch) and obj._conn is self and not obj._released:
                return obj._handle
            raise TypeError("only objects of this connection can be passed to the server")
        to_wire(value, target, handle_of)

    # -- what users call

    @property
    def connected(self):
        with self._lock:
            return not self._lost and not self._closed.is_set()

    def create_object(self, class_name):
        """A new instance by programmatic identifier ("Corvane.Corvane") or class identifier ("{...}")."""
        msg = pb.ClientMessage()
        if class_name.startswith("{"):
            msg.create_instance.clsid = class_name
        else:
            msg.create_instance.prog_id = class_name
        return self._decode(self._call(msg).value)

    def invoke(self, obj, name, kind, args):
        msg = pb.ClientMessage()
        msg.invoke.object = obj._handle
        if isinstance(name, int):
            msg.invoke.dispatch_id = name
        else:
            msg.invoke.name = name
        msg.invoke.invoke_kind = kind
        for a in args:
            self._encode(a, msg.invoke.args.add())
        result = self._call(msg)
        for out in result.out_args:
            if out.index < len(args) and isinstance(args[out.index], ByRef):
                args[out.index].value = self._decode(out.value)
        return self._decode(result.value)

    def close(self):
        if self._closed.is_set():
            return
        self._closed.set()
        self._responses.cancel()
        self._requests.put(_STOP)
        self._reader.join()
        self._channel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect(host="127.0.0.1", port=DEFAULT_PORT, **options):
    """Opens a session. Options: tls, root_ca, cert, key (file names), server_name, timeout, keepalive."""
    return Connection(host, port, **options)


class _Member:
    __slots__ = ("_obj", "_name")

    def __init__(self, obj, name):
        self._obj = obj
        self._name = name

    def __call__(self, *args):
        return self._obj._invoke(self._name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, *args)

    def __repr__(self):
        return "<member %s of %r>" % (self._name, self._obj)


class Dispatch:
    """A remote object. obj.Member(args) calls a method (or reads a property);
    obj.Property = value sets one; obj._get(name) reads one. The with-block or
    _release() gives the reference back; so does garbage collection."""

    def __init__(self, conn, handle, vt=VT.DISPATCH):
        object.__setattr__(self, "_conn", conn)
        object.__setattr__(self, "_handle", handle)
        object.__setattr__(self, "vt", vt)
        object.__setattr__(self, "_released", False)
        object.__setattr__(self, "_finalizer", weakref.finalize(self, conn._release, handle))

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return _Member(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_") or name == "vt":
            object.__setattr__(self, name, value)
        else:
            self._invoke(name, DISPATCH_PROPERTYPUT, value)

    def _invoke(self, name, kind, *args):
        if self._released:
            raise ComError(RPC_E_DISCONNECTED, _DISCONNECTED_TEXT)
        return self._conn.invoke(self, name, kind, list(args))

    def _get(self, name, *args):
        return self._invoke(name, DISPATCH_PROPERTYGET, *args)

    def _put(self, name, *args):
        return self._invoke(name, DISPATCH_PROPERTYPUT, *args)

    def _release(self):
        if not self._released:
            object.__setattr__(self, "_released", True)
            self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()

    def __repr__(self):
        return "<corvane.Dispatch %d%s>" % (self._handle, " released" if self._released else "")
