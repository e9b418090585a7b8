#pragma once
// The loops every listener stands on: a stream listener's accept loop with one task per
// accepted connection, and a datagram listener's read loop. Each keeps the closed flag and a
// Close that waits for its loop to end, so that a new listener may bind the same port right
// after. The kinds (HTTP, SOCKS, mixed, redirect, transparent proxy, forwards, the SOCKS UDP
// side) add only what they do with a connection or a datagram.
#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"

namespace torvane::listener::serve {

// What a stream listener may add around its accept loop.
struct StreamHooks {
  // Asked before each accept with the listener's closed flag; false ends the loop.
  std::function<bool(const std::function<bool()>& closed)> admit;
  // Called by Close between setting the closed flag and closing the socket (to wake a
  // waiting admit).
  std::function<void()> wake;
};

// The hooks that pause accepts while descriptors or the open-connection budget run short.
StreamHooks AdmissionHooks();

class StreamListener {
 public:
  // Runs on the accept loop for each accepted connection and returns the work of that
  // connection's task; an empty function starts none (the hook has closed the connection).
  using OnAccept = std::function<std::function<void()>(net::ConnPtr conn)>;
  // Serves one accepted connection on a task of its own.
  using Serve = std::function<void(net::ConnPtr conn)>;

  // Takes ln and starts its accept loop, a task named accept_task; each connection's task is
  // named conn_task. raw is the listen text as configured. Accepts wait at the admission gate
  // (core/listener/inbound/admission.h) and each connection counts there until its task ends.
  static std::shared_ptr<StreamListener> Start(net::ListenerPtr ln, std::string raw,
                                               std::string accept_task, std::string conn_task,
                                               Serve serve);
  // The same with a hook on the accept loop for each connection and hooks around the loop.
  static std::shared_ptr<StreamListener> StartWithHooks(net::ListenerPtr ln, std::string raw,
                                                        std::string accept_task,
                                                        std::string conn_task, OnAccept on_accept,
                                                        StreamHooks hooks);

  // The listen text as configured.
  const std::string& RawAddress() const;
  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  net::Addr Addr() const;
  // Sets the closed flag, closes the socket and waits for the accept loop to end; connections
  // already served are not touched.
  Error Close();

  struct State;
  explicit StreamListener(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};
using StreamListenerPtr = std::shared_ptr<StreamListener>;

class PacketListener {
 public:
  // Reads and handles one datagram; false when the read failed (the loop ends then if the
  // listener is closed, and goes on otherwise).
  using ReadOne = std::function<bool()>;

  // Takes pc and starts its read loop, a task named task. raw is the listen text as configured.
  static std::shared_ptr<PacketListener> Start(net::PacketConnPtr pc, std::string raw,
                                               std::string task, ReadOne read_one);

  const std::string& RawAddress() const;
  std::string Address() const;
  // Sets the closed flag, closes the socket and waits for the read loop to end.
  Error Close();

  struct State;
  explicit PacketListener(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};
using PacketListenerPtr = std::shared_ptr<PacketListener>;

}  // namespace torvane::listener::serve
