#version 450
// Writes one channel of a colour texel into each sample of a multisampled depth image: sample i
// of a pixel receives channel i, the order in which the guest stores depth samples in colour.
#extension GL_EXT_samplerless_texture_functions : require

layout(binding = 0) uniform texture2D color;
layout(location = 0) in vec2 uv;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    const vec4 texel = texelFetch(color, coord, 0);
    gl_FragDepth = texel[gl_SampleID & 3];
}
