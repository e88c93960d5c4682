#version 450
// Gives each sample of a multisampled image its own value: channel c of sample s at texel
// (x, y) is ((y * width + x) * 4 + s) * 4 + c, over 255, wrapped to a byte.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rgba8) uniform writeonly image2DMS target;
layout(push_constant) uniform Size { uint width; uint height; uint num_samples; };
void main() {
    const uvec2 texel = gl_GlobalInvocationID.xy;
    if (texel.x >= width || texel.y >= height) {
        return;
    }
    for (uint s = 0; s < num_samples; ++s) {
        const uint base = ((texel.y * width + texel.x) * 4 + s) * 4;
        const vec4 value = vec4(uvec4(base, base + 1, base + 2, base + 3) & 255u) / 255.0;
        imageStore(target, ivec2(texel), int(s), value);
    }
}
