#version 450
// Reads every sample of a multisampled image into a buffer, samples of a texel side by side.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform texture2DMS source;
layout(binding = 1) buffer Samples { vec4 samples[]; };
layout(push_constant) uniform Size { uint width; uint height; uint num_samples; };
void main() {
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (texel.x >= width || texel.y >= height) {
        return;
    }
    for (uint s = 0; s < num_samples; ++s) {
        samples[(texel.y * width + texel.x) * num_samples + s] =
            texelFetch(source, ivec2(texel), int(s));
    }
}
