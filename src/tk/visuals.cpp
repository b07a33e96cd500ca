/*
 * Keeps the style overrides as a stack in the context: a scope pushes one and pops it at its end,
 * and readers get the top.
 */
#include "tk/visuals.h"

#include "tk/context.h"

#include <cassert>

namespace tk {

const Visuals& visuals(Context& ctx)
{
    auto& stack = ctx.visuals_stack();
    static const Visuals defaults;
    return stack.empty() ? defaults : stack.back();
}

VisualsScope::VisualsScope(Context& ctx, const Visuals& visuals)
    : m_ctx(ctx)
{
    m_ctx.visuals_stack().push_back(visuals);
}

VisualsScope::~VisualsScope()
{
    assert(!m_ctx.visuals_stack().empty());
    m_ctx.visuals_stack().pop_back();
}

} // namespace tk
