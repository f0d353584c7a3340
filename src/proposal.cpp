/*
 * Draws topological orderings of a DAG one node at a time and returns each ordering's log-weight,
 * −ln of the probability of drawing it. ProposalInputs is built once per graph and proposal:
 * indegrees, hooks (1 + descendants) and, for the components proposal, the weakly connected
 * components. Each ProposalDraws copies the starting values it needs into its own scratch at the
 * start of a hook draw and changes only that copy. Both hook draws choose among ready nodes with
 * pick_by_hook; the components draw also keeps labels, sizes and per-label hook sums current,
 * calling split when a placed node may have disconnected its component.
 */
#include "proposal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmora {

namespace {

// Marks a node with no label: not yet visited while ProposalInputs labels components, already
// placed during a draw.
constexpr std::uint32_t kPlaced = std::numeric_limits<std::uint32_t>::max();

// Kahn's order of an acyclic graph.
std::vector<NodeId> topological_order(const Dag& dag) {
  const std::size_t n = dag.size();
  // Counts each node's parents still unplaced; a node joins the order when its count reaches 0, so
  // it comes after all its parents. Nodes on or below a cycle would never reach 0 and be left out.
  std::vector<std::uint64_t> indegree = initial_indegree(dag);
  std::vector<NodeId> order;
  order.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    if (indegree[v] == 0) order.push_back(NodeId(v));
  }
  // The order grows while it is scanned and so serves as the queue; indices are used because
  // push_back may reallocate.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (NodeId c : dag.children(order[i])) {
      if (--indegree[c.index()] == 0) order.push_back(c);
    }
  }
  return order;
}

// The pick of a hook proposal: the ready entry where t, uniform in [0, Σ h over the entries
// that `take` accepts), falls. Returns its position in `ready`.
template <typename Take>
std::size_t pick_by_hook(std::span<const std::size_t> ready, std::span<const std::uint64_t> hook,
                         std::uint64_t t, Take&& take) {
  // Rejected entries are skipped without touching t. Example: hooks 3, 1, 2, all taken, t = 3: 3 <
  // 3 fails, t becomes 0, then 0 < 1 picks position 1, so each entry is picked with probability h
  // / Σ h.
  std::size_t last = 0;
  for (std::size_t k = 0; k < ready.size(); ++k) {
    if (!take(ready[k])) continue;
    const std::uint64_t h = hook[ready[k]];
    if (t < h) return k;
    t -= h;
    last = k;
  }
  return last;  // unreachable while the sums are kept exactly
}

}  // namespace

std::optional<Proposal> parse_proposal(std::string_view name) {
  if (name == "uniform") return Proposal::kUniform;
  if (name == "descendants") return Proposal::kDescendants;
  if (name == "components") return Proposal::kComponents;
  return std::nullopt;
}

std::string_view proposal_name(Proposal p) {
  switch (p) {
    case Proposal::kUniform:
      return "uniform";
    case Proposal::kDescendants:
      return "descendants";
    case Proposal::kComponents:
      return "components";
  }
  return "uniform";
}

std::vector<std::uint64_t> descendant_hooks(const Dag& dag) {
  const std::size_t n = dag.size();
  const std::vector<NodeId> order = topological_order(dag);
  std::vector<std::uint64_t> hook(n, 1);
  std::vector<std::uint64_t> below(n);  // which of the block's targets are descendants
  // Each pass covers targets [base, end): below[v] gets bit j when node base + j is a descendant
  // of v, built from the children's masks, which the reverse topological order has already filled
  // in this pass. Summing popcounts over passes gives hook[v] = 1 + descendants; a chain a → b → c
  // gives 3, 2, 1. Every node in the order is overwritten in each pass, so below needs no reset.
  for (std::size_t base = 0; base < n; base += 64) {
    const std::size_t end = std::min(n, base + 64);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      std::uint64_t mask = 0;
      for (NodeId c : dag.children(*it)) {
        mask |= below[c.index()];
        if (c.index() >= base && c.index() < end) mask |= std::uint64_t{1} << (c.index() - base);
      }
      below[it->index()] = mask;
      hook[it->index()] += static_cast<std::uint64_t>(std::popcount(mask));
    }
  }
  return hook;
}

ProposalInputs::ProposalInputs(const Dag& d, Proposal p)
    : dag(d), proposal(p), n(d.size()), indegree(initial_indegree(d)) {
  // The uniform proposal leaves hook and the component tables empty, the descendants proposal only
  // the component tables.
  if (p == Proposal::kUniform) return;
  hook = descendant_hooks(d);
  if (p != Proposal::kComponents) return;
  component.assign(n, kPlaced);
  std::vector<std::uint32_t> stack;
  stack.reserve(n);
  // Depth-first search over children and parents labels the weakly connected components 0, 1, … in
  // order of their lowest node; comp_ready starts as the hook sum of each component's sources.
  for (std::size_t s = 0; s < n; ++s) {
    if (component[s] != kPlaced) continue;
    const auto label = static_cast<std::uint32_t>(comp_size.size());
    comp_size.push_back(0);
    comp_ready.push_back(0);
    component[s] = label;
    stack.push_back(static_cast<std::uint32_t>(s));
    while (!stack.empty()) {
      const NodeId x(stack.back());
      stack.pop_back();
      ++comp_size[label];
      if (indegree[x.index()] == 0) comp_ready[label] += hook[x.index()];
      for (auto side : {d.children(x), d.parents(x)}) {
        for (NodeId y : side) {
          if (component[y.index()] != kPlaced) continue;
          component[y.index()] = label;
          stack.push_back(static_cast<std::uint32_t>(y.index()));
        }
      }
    }
  }
}

ProposalDraws::ProposalDraws(const ProposalInputs& in, std::optional<std::uint64_t> seed)
    : in_(in), rng_(make_rng(seed)), scratch_(in.n) {
  if (in.proposal != Proposal::kComponents) return;
  // A split makes at most one new label per placed node.
  label_.resize(in.n);
  size_.resize(in.comp_size.size() + in.n);
  ready_.resize(in.comp_size.size() + in.n);
  remaining_.resize(in.n);
  position_.resize(in.n);
  seen_.assign(in.n, 0);
  queue_.resize(in.n);
}

double ProposalDraws::draw() {
  switch (in_.proposal) {
    case Proposal::kUniform:
      return -sample_one_into(in_.dag, rng_, scratch_, in_.indegree, in_.n);
    case Proposal::kDescendants:
      return draw_descendants();
    case Proposal::kComponents:
      return draw_components();
  }
  return 0.0;
}

double ProposalDraws::draw_descendants() {
  SamplerScratch& s = scratch_;
  std::ranges::copy(in_.indegree, s.indegree.begin());
  s.ready.clear();
  std::uint64_t total = 0;  // Σ h over the ready nodes, at most n(n+1)/2
  for (std::size_t v = 0; v < in_.n; ++v) {
    if (s.indegree[v] == 0) {
      s.ready.push_back(v);
      total += in_.hook[v];
    }
  }
  s.order.clear();
  double log_weight = 0.0;
  for (std::size_t step = 0; step < in_.n; ++step) {
    // total is at least 1 while nodes remain: every hook is at least 1 and an acyclic graph always
    // has a ready node.
    const std::uint64_t t = rng_.uniform_u64(total);
    const std::size_t k = pick_by_hook(s.ready, in_.hook, t, [](std::size_t) { return true; });
    const std::size_t v = s.ready[k];
    // q(v) = h(v) / total. Example: ready hooks 3 and 1 give total 4; picking the hook-3 node adds
    // ln 4 − ln 3.
    log_weight += std::log(static_cast<double>(total)) - std::log(static_cast<double>(in_.hook[v]));
    total -= in_.hook[v];
    s.ready[k] = s.ready.back();
    s.ready.pop_back();
    s.order.push_back(NodeId(v));
    for (NodeId c : in_.dag.children(NodeId(v))) {
      if (--s.indegree[c.index()] == 0) {
        s.ready.push_back(c.index());
        total += in_.hook[c.index()];
      }
    }
  }
  return log_weight;
}

double ProposalDraws::draw_components() {
  SamplerScratch& s = scratch_;
  const std::size_t n = in_.n;
  std::ranges::copy(in_.indegree, s.indegree.begin());
  std::ranges::copy(in_.component, label_.begin());
  std::ranges::copy(in_.comp_size, size_.begin());
  std::ranges::copy(in_.comp_ready, ready_.begin());
  // split changes labels, sizes and sums, so all of them are restored from the inputs at every
  // draw and new labels restart after the input ones.
  next_label_ = static_cast<std::uint32_t>(in_.comp_size.size());
  // remaining_ holds the unplaced nodes in its first `left` entries and position_ is its inverse,
  // so a uniform index picks a uniform remaining node and removal costs one swap.
  std::iota(remaining_.begin(), remaining_.end(), std::uint32_t{0});
  std::iota(position_.begin(), position_.end(), std::uint32_t{0});
  s.ready.clear();
  for (std::size_t v = 0; v < n; ++v) {
    if (s.indegree[v] == 0) s.ready.push_back(v);
  }
  s.order.clear();
  double log_weight = 0.0;
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t left = n - step;
    // A uniformly chosen remaining node lands in C with probability |C| / |R|.
    const std::uint32_t c = label_[remaining_[rng_.uniform_index(left)]];
    const std::uint64_t t = rng_.uniform_u64(ready_[c]);
    const std::size_t k =
        pick_by_hook(s.ready, in_.hook, t, [&](std::size_t v) { return label_[v] == c; });
    const std::size_t v = s.ready[k];
    // q(v) = (|C| / |R|)·(h(v) / ready_[c]). Example: 10 remaining, |C| = 4, ready_[c] = 5, h(v) =
    // 2 adds ln 10 − ln 4 + ln 5 − ln 2 = ln 6.25.
    log_weight += std::log(static_cast<double>(left)) - std::log(static_cast<double>(size_[c])) +
                  std::log(static_cast<double>(ready_[c])) -
                  std::log(static_cast<double>(in_.hook[v]));
    s.ready[k] = s.ready.back();
    s.ready.pop_back();
    s.order.push_back(NodeId(v));
    // Out of the remaining nodes: swap with the last one.
    const std::uint32_t at = position_[v];
    remaining_[at] = remaining_[left - 1];
    position_[remaining_[at]] = at;
    label_[v] = kPlaced;
    --size_[c];
    ready_[c] -= in_.hook[v];
    // v's children lie in C, being joined to v, so their hooks move into C's sum before split
    // divides it.
    for (NodeId ch : in_.dag.children(NodeId(v))) {
      if (--s.indegree[ch.index()] == 0) {
        s.ready.push_back(ch.index());
        ready_[c] += in_.hook[ch.index()];
      }
    }
    // v was a source of what remains, so its remaining neighbours are its children: with two
    // or more, C may have fallen apart.
    if (in_.dag.children(NodeId(v)).size() >= 2) split(c, NodeId(v));
  }
  return log_weight;
}

void ProposalDraws::split(std::uint32_t c, NodeId placed) {
  if (++stamp_ == 0) {  // the stamps wrapped: forget every old mark
    std::ranges::fill(seen_, 0);
    stamp_ = 1;
  }
  const std::span<const NodeId> children = in_.dag.children(placed);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::size_t start = children[i].index();
    if (seen_[start] == stamp_) continue;
    // The last part not yet reached keeps the old label without a search.
    const bool more =
        std::any_of(children.begin() + static_cast<std::ptrdiff_t>(i) + 1, children.end(),
                    [&](NodeId x) { return seen_[x.index()] != stamp_; });
    if (!more) return;
    // Breadth-first search over both edge directions, limited to nodes still labelled c; v is
    // already kPlaced, so the search cannot pass through it.
    std::size_t head = 0, tail = 0;
    std::uint64_t ready_hooks = 0;
    seen_[start] = stamp_;
    queue_[tail++] = static_cast<std::uint32_t>(start);
    while (head < tail) {
      const NodeId x(queue_[head++]);
      if (scratch_.indegree[x.index()] == 0) ready_hooks += in_.hook[x.index()];
      for (auto side : {in_.dag.children(x), in_.dag.parents(x)}) {
        for (NodeId y : side) {
          if (label_[y.index()] != c || seen_[y.index()] == stamp_) continue;
          seen_[y.index()] = stamp_;
          queue_[tail++] = static_cast<std::uint32_t>(y.index());
        }
      }
    }
    if (tail == size_[c]) return;  // still one piece
    // The reached part takes a fresh label, its nodes and its ready hooks. Example: size_[c] = 5
    // and the search reaches 3: the new label gets 3 and C keeps 2.
    const std::uint32_t part = next_label_++;
    for (std::size_t j = 0; j < tail; ++j) label_[queue_[j]] = part;
    size_[part] = static_cast<std::uint32_t>(tail);
    ready_[part] = ready_hooks;
    size_[c] -= static_cast<std::uint32_t>(tail);
    ready_[c] -= ready_hooks;
  }
}

}  // namespace velmora
