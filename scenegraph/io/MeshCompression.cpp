/*
 * Each thread has its own pointer to the settings in force, which a scope replaces and its
 * destructor restores, so scopes can nest.
 */
#include "scenegraph/io/MeshCompression.h"

namespace osg {

namespace {

const MeshCompression uncompressed;
thread_local const MeshCompression* current = &uncompressed;

}  // namespace

const MeshCompression& currentMeshCompression() { return *current; }

MeshCompressionScope::MeshCompressionScope(const MeshCompression& compression) : _previous(current)
{
    // Only the address is kept, so compression must outlive the scope.
    current = &compression;
}

MeshCompressionScope::~MeshCompressionScope() { current = _previous; }

}  // namespace osg
