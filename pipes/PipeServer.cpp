#include "pipes/PipeServer.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <asio/post.hpp>

#include "base/OperatorLog.h"
#include "pipes/PipeListenThread.h"
#include "pipes/PipeThread.h"

namespace telvaro {

/// One activation: the listener and its pipe I/O thread, the workers of the clients it
/// accepted, and the hand-over of their events to the main loop. An event reaches the
/// server only while its activation exists.
class PipeServer::Activation final : public std::enable_shared_from_this<Activation>, public PipeEvents {
 public:
  /// Binds the socket file (main loop); throws EPipeException.
  Activation(PipeServer& server, const std::string& path)
      : server_(server),
        name_(server.pipeName_),
        report_(server.report_),
        setup_{TempDirectory(), server.options_.queueLimit, server.options_.messageLimit,
               static_cast<bool>(server.OnPipeSent)},
        listener_(path, server.options_.mode) {}
  ~Activation() { Stop(); }

  /// Starts accepting on the pipe I/O thread (main loop).
  void Start() {
    listener_.Start([this](asio::posix::stream_descriptor socket) { Accepted(std::move(socket)); },
                    [this](int error) {
                      ToMain([pipe = listener_.Handle(), error](PipeServer& s, Activation&) {
                        s.Failed(pipe, pcListener, error);
                      });
                    });
  }

  /// Ends the pipe I/O thread and closes every socket (main loop). Events it had handed
  /// over and that have not run yet come to nothing, since they find the activation gone.
  void Stop() {
    listener_.Stop();
    for (auto& [pipe, worker] : workers_) worker->Close();
    workers_.clear();
  }

  /// Closes the socket of a client the main loop has removed (main loop).
  void Release(const std::shared_ptr<PipeInfo>& c) {
    asio::post(listener_.Io(), [this, c] {
      const auto it = workers_.find(c->pipe);
      if (it == workers_.end() || it->second->Info() != c) return;
      it->second->Close();
      workers_.erase(it);
    });
  }

 private:
  // Pipe I/O thread.
  void Accepted(asio::posix::stream_descriptor socket) {
    const auto worker = PipeThread::Start(std::move(socket), setup_, *this);
    const auto& c = worker->Info();
    workers_.emplace(c->pipe, worker);
    ToMain([c](PipeServer& s, Activation& a) { s.Connected(a, c); });
  }
  void Received(const std::shared_ptr<PipeInfo>& c, PipeStream message) override {
    ToMain([c, m = std::move(message)](PipeServer& s, Activation& a) mutable { s.Received(a, c, m); });
  }
  void Sent(const std::shared_ptr<PipeInfo>& c, std::uint32_t size) override {
    ToMain([c, size](PipeServer& s, Activation&) { s.Sent(c, size); });
  }
  void Overflowed(const std::shared_ptr<PipeInfo>& c) override {
    if (report_)
      report_->Append("Pipe client " + std::to_string(c->pipe) + " of " + name_ + " disconnected: more than " +
                      std::to_string(setup_.queueLimit) + " bytes queued");
  }
  void TooLong(const std::shared_ptr<PipeInfo>& c) override {
    if (report_)
      report_->Append("Pipe client " + std::to_string(c->pipe) + " of " + name_ +
                      " disconnected: a message of more than " + std::to_string(setup_.messageLimit) + " bytes");
  }
  void Failed(const std::shared_ptr<PipeInfo>& c, int error) override {
    ToMain([pipe = c->pipe, error](PipeServer& s, Activation&) { s.Failed(pipe, pcWorker, error); });
  }
  void Ended(const std::shared_ptr<PipeInfo>& c) override {
    ToMain([c](PipeServer& s, Activation& a) { s.Ended(a, c); });
  }

  /// Runs `f` on the main loop while this activation still exists.
  template <typename F>
  void ToMain(F&& f) {
    asio::post(server_.main_, [w = weak_from_this(), f = std::forward<F>(f)]() mutable {
      if (const auto a = w.lock()) f(a->server_, *a);
    });
  }

  // Set on the main loop before the pipe I/O thread starts; read by both.
  PipeServer& server_;  ///< used on the main loop only
  const std::string name_;
  OperatorLog* const report_;
  const PipeThreadSetup setup_;
  PipeListenThread listener_;
  // Pipe I/O thread only (main loop once the thread has ended): every client whose
  // socket is open.
  std::map<PipeHandle, std::shared_ptr<PipeThread>> workers_;
};

std::string PipeSocketPath(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

PipeServer::PipeServer(asio::io_context& mainLoop, PipeOptions options)
    : main_(mainLoop), options_(std::move(options)), queueLimit_(options_.queueLimit) {}

PipeServer::~PipeServer() {
  if (state_ != State::Inactive && state_ != State::Stopping) Deactivate(false);
}

void PipeServer::SetPipeName(const std::string& value) {
  if (value == pipeName_) return;
  if (Active()) throw EPipeException("Cannot change property while server is active!");
  if (value.empty() || value.size() > MAX_NAME || value.find_first_of("\\/") != std::string::npos)
    throw EPipeException("Invalid pipe name specified!");
  pipeName_ = value;
}

void PipeServer::SetOptions(const PipeOptions& value) {
  if (value == options_) return;
  if (Active()) throw EPipeException("Cannot change property while server is active!");
  options_ = value;
  queueLimit_.store(value.queueLimit, std::memory_order_relaxed);
}

void PipeServer::SetActive(bool value) {
  if (value) {
    if (state_ != State::Inactive) return;
    auto a = std::make_shared<Activation>(*this, PipeSocketPath(options_.dir, pipeName_));
    a->Start();
    activation_ = std::move(a);
    state_ = State::Active;
  } else if (state_ == State::Active) {
    if (handlerDepth_ > 0)
      state_ = State::StopAsked;
    else
      Deactivate(true);
  }
}

template <typename F>
void PipeServer::Deliver(F&& handler) {
  ++handlerDepth_;
  try {
    handler();
  } catch (const std::exception& e) {
    HandlerFailed(e.what());
  } catch (...) {
    HandlerFailed("unknown error");
  }
  --handlerDepth_;
  if (handlerDepth_ == 0 && state_ == State::StopAsked) Deactivate(true);
}

void PipeServer::Deactivate(bool announce) {
  state_ = State::Stopping;
  {
    // No Write may be sending on a client's socket while the sockets close below; the
    // exclusive lock waits for those that are, and the closed queues refuse the rest.
    std::unique_lock lock(clientsLock_);
    for (const auto& c : clients_) c->queue.Close();
  }
  const auto a = std::move(activation_);
  a->Stop();
  for (;;) {
    std::shared_ptr<PipeInfo> c;
    {
      std::unique_lock lock(clientsLock_);
      if (clients_.empty()) break;
      c = std::move(clients_.back());
      clients_.pop_back();
    }
    c->listed = false;
    if (announce)
      Deliver([&] {
        if (OnPipeDisconnect) OnPipeDisconnect(*this, c->pipe);
      });
  }
  state_ = State::Inactive;
}

void PipeServer::HandlerFailed(const std::string& message) {
  try {
    if (OnHandlerError)
      OnHandlerError(*this, message);
    else if (report_)
      report_->Append("Pipe " + pipeName_ + " event handler error: " + message);
  } catch (...) {
    // Reporting must not end the delivery loop.
  }
}

void PipeServer::Connected(Activation& a, const std::shared_ptr<PipeInfo>& c) {
  {
    std::unique_lock lock(clientsLock_);
    clients_.push_back(c);
  }
  c->listed = true;
  Deliver([&] {
    if (OnPipeConnect) OnPipeConnect(*this, c->pipe);
  });
  if (activation_.get() == &a) c->Post(&PipeThread::Resume);
}

void PipeServer::Received(Activation& a, const std::shared_ptr<PipeInfo>& c, PipeStream& stream) {
  if (!c->listed) return;
  Deliver([&] {
    if (OnPipeMessage) OnPipeMessage(*this, c->pipe, stream);
  });
  if (activation_.get() == &a) c->Post(&PipeThread::Resume);
}

void PipeServer::Sent(const std::shared_ptr<PipeInfo>& c, std::uint32_t size) {
  if (!c->listed) return;
  Deliver([&] {
    if (OnPipeSent) OnPipeSent(*this, c->pipe, size);
  });
}

void PipeServer::Failed(PipeHandle pipe, PipeContext context, int error) {
  Deliver([&] {
    if (OnPipeError) OnPipeError(*this, pipe, context, error);
  });
}

void PipeServer::Ended(Activation& a, const std::shared_ptr<PipeInfo>& c) {
  if (c->listed) {
    {
      std::unique_lock lock(clientsLock_);
      std::erase(clients_, c);
    }
    c->listed = false;
    Deliver([&] {
      if (OnPipeDisconnect) OnPipeDisconnect(*this, c->pipe);
    });
  }
  if (activation_.get() == &a) a.Release(c);
}

std::shared_ptr<PipeInfo> PipeServer::FindLocked(PipeHandle pipe) const {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it)
    if ((*it)->pipe == pipe) return *it;
  return nullptr;
}

int PipeServer::ClientCount() const {
  std::shared_lock lock(clientsLock_);
  return static_cast<int>(clients_.size());
}

std::vector<PipeHandle> PipeServer::ClientList() const {
  std::shared_lock lock(clientsLock_);
  std::vector<PipeHandle> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) out.push_back(c->pipe);
  return out;
}

bool PipeServer::Write(PipeHandle pipe, PipeBytes data) {
  auto batch = std::make_shared<PipeBatch>();
  batch->AddFramed(data);
  return Write(pipe, std::move(batch));
}

bool PipeServer::Write(PipeHandle pipe, const PipeWrite& batch) {
  std::shared_lock lock(clientsLock_);
  const auto c = FindLocked(pipe);
  if (!c) return false;
  switch (c->queue.Push(batch)) {
    case WriteQueue::Pushed::SendNow:
      // The client's writer waits for work: this thread sends, and the pipe I/O thread
      // is woken only for what the socket did not take. The client stays listed, so its
      // socket stays open, while the shared lock is held.
      if (c->queue.SendDirect(c->pipe) == WriteQueue::Direct::WakeWriter) c->Post(&PipeThread::Wake);
      return true;
    case WriteQueue::Pushed::WakeWriter:
      c->Post(&PipeThread::Wake);
      return true;
    case WriteQueue::Pushed::Queued:
    case WriteQueue::Pushed::Dropped:
      return true;
    case WriteQueue::Pushed::OverLimit:
      // Once per client: its queue stays closed after this.
      droppedClients_.fetch_add(1, std::memory_order_relaxed);
      c->Post(&PipeThread::Overflow);
      return false;
  }
  return false;
}

}  // namespace telvaro
